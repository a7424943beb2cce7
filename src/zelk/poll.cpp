#include "poll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "diag.h"
#include "events.h"
#include "exit_status.h"
#include "fatal.h"
#include "handoff.h"
#include "listener.h"
#include "markers.h"
#include "nestory.h"
#include "new_alarm.h"
#include "platform/platform.h"
#include "project.h"
#include "protocol.h"
#include "signal_files.h"
#include "spool.h"
#include "timefmt.h"
#include "types.h"
#include "successor.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// What the alarm file was when last seen (full-resolution time, size,
// identity), or absent.
using SeenAlarmFile = std::optional<AlarmFileState>;

constexpr std::chrono::seconds kSpoolDeadline{300};
// The loop never waits for another process's drain of its spool: that one
// delivers the rows, and a later cycle picks up whatever it left.
constexpr std::chrono::milliseconds kNoDrainWait{0};

// The trace lines' form of an optional value: "None", or "Some(value)".
std::string some_or_none(const SeenAlarmFile& t) {
  if (!t) return "None";
  return "Some(" + std::to_string(t->mtime_ns) + " ns, " +
         std::to_string(t->size) + " bytes, file " +
         std::to_string(t->identity.device) + ":" +
         std::to_string(t->identity.index) + ")";
}

std::string some_or_none(const std::optional<std::int64_t>& v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
}

// Renders a queued row as its drained text would be: the same split as for
// a received frame.
Status render_row(const std::string& id, const SpoolRow& row, bool psyche) {
  auto [from, body] = split_reply_to(drained_text(row));
  return emit_event(id, from, body, psyche);
}

std::string sender_list(const std::vector<SpoolRow>& messages) {
  std::set<std::string> senders;
  for (const auto& m : messages) {
    if (!m.from_id.empty()) senders.insert(m.from_id);
  }
  if (senders.empty()) return "anonymous";
  std::string out;
  for (const auto& s : senders) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// When the wait for a message must end: at the poll interval, or at the start
// of the next alarm's due second if that comes first. The due second's start
// is taken from the wall clock to sub-second precision (plus a millisecond,
// so the wake-up never lands just before it), then mapped onto the monotonic
// clock.
Clock::time_point wait_deadline(Clock::time_point t0, std::uint64_t poll_ms,
                                std::optional<std::int64_t> next_epoch) {
  auto interval_deadline = t0 + std::chrono::milliseconds(poll_ms);
  if (!next_epoch) return interval_deadline;
  auto now_wall = std::chrono::system_clock::now().time_since_epoch();
  auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::seconds(*next_epoch));
  auto until_due = due - std::chrono::duration_cast<std::chrono::nanoseconds>(
                             now_wall);
  if (until_due < std::chrono::nanoseconds::zero()) {
    until_due = std::chrono::nanoseconds::zero();
  }
  // Beyond the poll interval the exact value does not matter; this also keeps
  // far-future epochs from overflowing the time point.
  if (until_due >= std::chrono::milliseconds(poll_ms)) return interval_deadline;
  auto alarm_deadline = t0 + until_due + std::chrono::milliseconds(1);
  return std::min(alarm_deadline, interval_deadline);
}

// A warning for a failure that would otherwise repeat every cycle: said
// once, and again only when the failure changes or comes back after a
// success.
class ReportOnce {
 public:
  void failed(const std::string& message) {
    if (message == last_) return;
    print_warning(message);
    last_ = message;
  }
  void ok() { last_.clear(); }

 private:
  std::string last_;
};

LoopOutcome go_on() { return {}; }

LoopOutcome ending(LoopOutcome::Kind kind) {
  LoopOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

LoopOutcome exit_with(int status) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kExit);
  outcome.status = status;
  return outcome;
}

LoopOutcome terminated(bool remove_ready) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kTerminated);
  outcome.remove_ready = remove_ready;
  return outcome;
}

LoopOutcome output_lost(const Error& error) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kOutputLost);
  outcome.error = error.message;
  return outcome;
}

LoopOutcome hand_off_to(const fs::path& target) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kHandOff);
  outcome.target = target;
  return outcome;
}

}  // namespace

class PollLoop::Impl {
 public:
  explicit Impl(PollOptions options) : o_(std::move(options)) {}

  LoopOutcome start_up();
  LoopOutcome cycle();
  std::optional<int> finish(const LoopOutcome& outcome);

 private:
  LoopOutcome start_up_delivery();
  void start_up_scan();
  LoopOutcome spool_deadline_step();
  LoopOutcome deliver_received(const std::string& text);
  LoopOutcome idle_delivery();
  // A drain of the spool for the cycle's deliveries; absent when it failed,
  // or, unless forced, when the spool cannot hold anything new.
  std::optional<SpoolDrain> drain_spool(bool forced);
  // Hands out the drained rows, each split as a received frame is, or, at
  // start-up, as stored; the watch learns of a drain that succeeded. The
  // error when standard output was lost on the way.
  std::optional<Error> hand_out(SpoolDrain& drain, bool split = true);
  // Prints queued rows with ".idle-ready" cleared around them.
  LoopOutcome deliver_queued(SpoolDrain& drain);
  // Reports an alarm file that gave no alarms because it is broken.
  void check_alarm_file(const PulseCache& loaded);
  int terminate(bool remove_ready);
  int pulse_trigger();
  int lose_output(const std::string& error);
  int hand_off(const fs::path& target);
  void leave_socket_to_successor();

  const PollOptions o_;
  std::uint32_t own_pid_ = 0;
  fs::path nestory_, perch_, ready_, info_, pulse_path_;
  std::vector<PulseEntry> alarms_;
  SeenAlarmFile last_alarm_file_;
  std::optional<Clock::time_point> pulse_deadline_;
  std::optional<Clock::time_point> spool_deadline_;
  std::shared_ptr<std::atomic<bool>> interrupted_;
  std::unique_ptr<Listener> listener_;
  std::optional<fs::path> signal_base_;
  std::set<std::string> seen_signal_files_;
  std::optional<SpoolWatch> spool_watch_;
  std::optional<PerchMarkers> markers_;
  ReportOnce spool_report_, alarm_report_;
};

void PollLoop::Impl::check_alarm_file(const PulseCache& loaded) {
  if (!loaded.entries.empty()) return alarm_report_.ok();
  if (loaded.problem) {
    alarm_report_.failed("Failed to read alarm file " + display_path(pulse_path_) +
                         ": " + *loaded.problem);
  } else {
    alarm_report_.ok();
  }
}

LoopOutcome PollLoop::Impl::start_up() {
  const std::string& id = o_.id;
  nestory_ = nestory_dir();
  perch_ = perch_dir(id);
  ready_ = ready_path(id);
  markers_.emplace(perch_);
  info_ = info_json_path(id);
  own_pid_ = platform::current_pid();

  if (!o_.force && path_exists(info_) &&
      !platform::get_env("ZELK_HANDOFF_CHILD")) {
    // The record keeps its pid after the listener ends: only a process
    // that runs the listener's executable still counts.
    auto other = read_record_pid(perch_);
    if (other && *other != own_pid_ &&
        platform::process_runs_this_executable(*other)) {
      print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                    std::to_string(*other) + ")");
      return exit_with(kExitFailed);
    }
  }

  if (!path_exists(ready_) || o_.force) {
    prepare_perch(id);
    print_status(kCheck, "READY:" + id + " (drav v" + kVersion + ")");
  }

  if (path_exists(info_) && !read_session_record(info_)) {
    print_warning("Failed to read session record " + display_path(info_) +
                  ": not a valid record; writing a new one");
  }
  auto record = build_session_record(id, o_.mode, own_pid_, o_.session_id,
                                     o_.live, o_.psyche);
  write_session_record(id, record);
  record_project_identity(id);  // outcome ignored

  interrupted_ = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_handler(interrupted_);
  write_status_line(id, own_pid_, o_.mode);

  if (LoopOutcome delivered = start_up_delivery();
      delivered.kind != LoopOutcome::Kind::kGoOn) {
    return delivered;
  }

  auto bound = Listener::bind(id, std::chrono::milliseconds(o_.poll_ms));
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    return exit_with(kExitFailed);
  }
  listener_ = std::move(bound.value());
  markers_->set_idle_ready();

  if (o_.pulse_secs) {
    pulse_deadline_ = Clock::now() + std::chrono::seconds(*o_.pulse_secs);
  }
  start_up_scan();

  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) signal_base_ = cwd;
  return go_on();
}

LoopOutcome PollLoop::Impl::start_up_delivery() {
  spool_watch_.emplace(o_.id, nestory_);
  // Taken first: the drain below sees at least what this look saw.
  (void)spool_watch_->changed();
  auto drain = drain_spool(true);
  if (!drain) return go_on();
  if (drain->rows().empty()) {
    spool_watch_->drained();
    return go_on();
  }
  const auto& messages = drain->rows();
  mark_info_busy(info_);
  markers_->clear_idle_ready();
  if (messages.size() > 1) {
    print_status(kCheck, "DRAIN:" + std::to_string(messages.size()) +
                             " queued messages (senders: " +
                             sender_list(messages) + ")");
  }
  if (auto lost = hand_out(*drain, false)) return output_lost(*lost);
  return o_.deliver_once ? exit_with(kExitDone) : go_on();
}

void PollLoop::Impl::start_up_scan() {
  pulse_path_ = pulse_file_path(o_.id);
  auto cache = load_pulses(pulse_path_);
  check_alarm_file(cache);
  alarms_ = cache.entries;
  SeenAlarmFile written;
  // Fired under the file's lock, so an alarm cancelled since the load stays
  // cancelled.
  if (auto pass = fire_due_in_file(pulse_path_, cache.entries, o_.id)) {
    alarms_ = std::move(pass->rest.entries);
    if (!pass->fired.empty()) written = pass->rest.modified;
  }
  // The time of our own write-back (read under the file's lock), so a
  // scheduler's later write still counts as a change.
  if (!written) written = platform::file_state(pulse_path_);
  last_alarm_file_ = written ? written : cache.modified;
}

LoopOutcome PollLoop::Impl::cycle() {
  const std::string& id = o_.id;
  // Each step may end the cycle; their order decides which ending wins when
  // several apply at once.
  auto now_seen = platform::file_state(pulse_path_);
  if (now_seen != last_alarm_file_) {
    if (trace_enabled()) {
      write_stderr("[POLL-DEBUG] mtime changed: " +
                   some_or_none(last_alarm_file_) + " -> " + some_or_none(now_seen) +
                   "\n");
    }
    auto cache = load_pulses(pulse_path_);
    if (trace_enabled()) {
      write_stderr("[POLL-DEBUG] loaded " +
                   std::to_string(cache.entries.size()) +
                   " entries from pulse file\n");
    }
    check_alarm_file(cache);
    alarms_ = std::move(cache.entries);
    last_alarm_file_ = cache.modified ? cache.modified : now_seen;
  }

  if (signal_base_ &&
      check_signal_files(*signal_base_, id, seen_signal_files_)) {
    return ending(LoopOutcome::Kind::kSignOff);
  }

  if (pulse_deadline_ && Clock::now() >= *pulse_deadline_) {
    return ending(LoopOutcome::Kind::kPulseTrigger);
  }

  if (spool_deadline_) {
    if (LoopOutcome step = spool_deadline_step();
        step.kind != LoopOutcome::Kind::kGoOn) {
      return step;
    }
  }

  if (interrupted_->load(std::memory_order_seq_cst)) return terminated(true);
  if (!path_exists(ready_)) return terminated(false);
  if (markers_->stop_requested()) {
    markers_->clear_stop_request();
    return terminated(true);
  }

  if (auto target = find_handoff_target()) return hand_off_to(*target);

  auto next_epoch = next_pulse_epoch(alarms_);
  auto t0 = Clock::now();
  auto deadline = wait_deadline(t0, o_.poll_ms, next_epoch);
  if (trace_enabled()) {
    write_stderr(
        "[POLL-DEBUG] deadline: next_epoch=" + some_or_none(next_epoch) +
        ", now=" + std::to_string(Clock::now().time_since_epoch().count()) +
        "\n");
  }
  auto text = listener_->try_receive(deadline);
  if (text) {
    if (LoopOutcome received = deliver_received(*text);
        received.kind != LoopOutcome::Kind::kGoOn) {
      return received;
    }
  }

  if (trace_enabled()) {
    write_stderr("[POLL-DEBUG] calling drain_due_into_cache with " +
                 std::to_string(alarms_.size()) + " entries\n");
  }
  SeenAlarmFile written;
  if (drain_due_into_cache(alarms_, id, pulse_path_, &written) > 0) {
    // Our own write-back is not a change to reload at the next cycle.
    last_alarm_file_ = written;
  }

  // No idle delivery after a received message, which has just looked at the
  // markers and the spool: the next cycle does, within one interval.
  if (text) return go_on();
  return idle_delivery();
}

LoopOutcome PollLoop::Impl::spool_deadline_step() {
  const std::string& id = o_.id;
  if (markers_->idle_ready()) {
    spool_deadline_.reset();  // the idle delivery takes over
    return go_on();
  }
  auto pending = count_pending(id, nestory_);
  if ((pending ? pending.value() : 1) == 0) {
    spool_deadline_.reset();
    return go_on();
  }
  if (Clock::now() < *spool_deadline_) return go_on();
  print_status(kCheck, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
  if (auto drain = drain_spool(true)) return deliver_queued(*drain);
  if (o_.deliver_once) {
    markers_->clear_idle_ready();
    listener_->close_busy();
    return ending(LoopOutcome::Kind::kDelivered);
  }
  spool_deadline_.reset();
  return go_on();
}

LoopOutcome PollLoop::Impl::deliver_received(const std::string& text) {
  const std::string& id = o_.id;
  auto [from, body] = split_reply_to(text);
  if (markers_->take_idle_ready()) {
    if (auto queued = drain_spool(false)) {
      if (auto lost = hand_out(*queued)) return output_lost(*lost);
    }
    if (Status out = emit_event(id, from, body, o_.psyche); !out) {
      return output_lost(out.error());
    }
    // Only now, with the line out, does the sender count it as delivered.
    listener_->acknowledge();
    if (o_.deliver_once) {
      listener_->close_busy();
      return ending(LoopOutcome::Kind::kDelivered);
    }
    markers_->set_idle_ready();
    return go_on();
  }
  // Busy agent: queue it. One that cannot be stored is refused, so its
  // sender learns that it was not delivered.
  if (auto stored = insert_message(id, from, body, nestory_); !stored) {
    print_warning("Failed to store message from " +
                  (from.empty() ? std::string("anonymous") : from) +
                  " while busy; refused: " + stored.error().message);
    listener_->refuse();
  } else {
    listener_->acknowledge();
  }
  if (!spool_deadline_) spool_deadline_ = Clock::now() + kSpoolDeadline;
  return go_on();
}

LoopOutcome PollLoop::Impl::idle_delivery() {
  if (!markers_->idle_ready()) return go_on();
  if (!spool_watch_->changed()) {
    spool_deadline_.reset();  // as a drain that finds nothing
    return go_on();
  }
  auto drain = begin_drain(o_.id, nestory_, kNoDrainWait);
  if (!drain) return go_on();
  if (drain->rows().empty()) {
    spool_watch_->drained();
    spool_deadline_.reset();
    return go_on();
  }
  return deliver_queued(*drain);
}

std::optional<SpoolDrain> PollLoop::Impl::drain_spool(bool forced) {
  if (!spool_watch_->changed() && !forced) return std::nullopt;
  auto drain = begin_drain(o_.id, nestory_, kNoDrainWait);
  if (!drain) {
    spool_report_.failed("Failed to read spool of " + o_.id + ": " +
                         drain.error().message);
    return std::nullopt;
  }
  spool_report_.ok();
  return std::move(drain).value();
}

std::optional<Error> PollLoop::Impl::hand_out(SpoolDrain& drain, bool split) {
  std::optional<Error> lost;
  Status st = drain.deliver([&](const SpoolRow& row) -> Status {
    Status out = split ? render_row(o_.id, row, o_.psyche)
                       : emit_event(o_.id, row.from_id, row.body, o_.psyche);
    if (!out) lost = out.error();
    return out;
  });
  if (lost) return lost;
  if (st) spool_watch_->drained();
  return std::nullopt;
}

LoopOutcome PollLoop::Impl::deliver_queued(SpoolDrain& drain) {
  markers_->clear_idle_ready();
  if (auto lost = hand_out(drain)) return output_lost(*lost);
  if (o_.deliver_once) {
    listener_->close_busy();
    return ending(LoopOutcome::Kind::kDelivered);
  }
  spool_deadline_.reset();
  markers_->set_idle_ready();
  return go_on();
}

std::optional<int> PollLoop::Impl::finish(const LoopOutcome& outcome) {
  using Kind = LoopOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kGoOn:
    case Kind::kDelivered:
      return std::nullopt;
    case Kind::kExit:
      return outcome.status;
    case Kind::kSignOff:
      sign_off(o_.id, *listener_, {perch_, ready_});
      return kExitDone;
    case Kind::kPulseTrigger:
      return pulse_trigger();
    case Kind::kTerminated:
      return terminate(outcome.remove_ready);
    case Kind::kOutputLost:
      return lose_output(outcome.error);
    case Kind::kHandOff:
      return hand_off(outcome.target);
  }
  return std::nullopt;
}

int PollLoop::Impl::terminate(bool remove_ready) {
  if (remove_ready) remove_quietly(ready_);
  listener_->close();
  print_status(kCross, "TERMINATED:" + o_.id);
  return kExitDone;
}

int PollLoop::Impl::pulse_trigger() {
  auto stamp = local_timestamp_text();
  markers_->clear_idle_ready();
  listener_->close_busy();
  (void)write_stdout("PULSE_TRIGGER (" + stamp + ")\n");  // ends either way
  return kExitDone;
}

// Standard output is the agent's only way in: once a line cannot be written
// there, nobody reads this listener any more. It ends without counting
// anything unprinted as delivered: queued rows stay queued and a received
// frame is refused, so its sender queues it, all for the next listener of
// this id.
int PollLoop::Impl::lose_output(const std::string& error) {
  markers_->clear_idle_ready();
  // Before the bind (the start-up delivery) nothing is registered yet and
  // the record already says busy.
  if (listener_) {
    listener_->refuse();
    listener_->close_busy();
  }
  print_warning(error);
  return kFatalExitStatus;
}

int PollLoop::Impl::hand_off(const fs::path& target) {
  const std::string& id = o_.id;
  // A supervising wrapper does the hand-off itself: leave everything in
  // place for it.
  if (platform::get_env("ZELK_UNDER_WRAPPER")) {
    write_stderr("HANDOFF_DEFER:" + id + "\n");
    return kExitHandoffDeferred;
  }
  // A child does not start a grandchild: its parent starts the newest
  // executable in its place.
  if (platform::get_env("ZELK_HANDOFF_CHILD")) {
    leave_socket_to_successor();
    remove_quietly(ready_);
    write_stderr("HANDOFF_BUBBLE:" + id + "\n");
    return kExitHandoffBubble;
  }
  fs::path next = target;
  for (;;) {
    print_status(kCheck, "HANDOFF:" + id + " target=" + display_path(next));
    leave_socket_to_successor();
    remove_quietly(ready_);  // harmless again on a respawn
    auto status = spawn_and_wait(next, handoff_arguments(id, o_.live, o_.psyche),
                                 handoff_environment(platform::environment()));
    if (!status) {
      print_warning("HANDOFF_FAILED:" + id + " " + status.error().message);
      return kExitFailed;
    }
    if (status.value() != kExitHandoffBubble) return status.value();
    auto newer = find_handoff_target();
    if (!newer) {
      print_warning("HANDOFF_RESPAWN_RACE:" + id +
                    " handoff_available=None after bubble");
      return kExitHandoffBubble;
    }
    next = *newer;
    print_status(kCheck, "HANDOFF_RESPAWN:" + id + " next=" + display_path(next));
  }
}

// Unregisters, then keeps in the spool the frames that senders who found
// the old address already wrote, so the successor delivers them at start-up,
// and closes the socket: later senders are refused and spool instead of
// writing into a socket that nobody reads any more.
void PollLoop::Impl::leave_socket_to_successor() {
  if (!listener_) return;
  listener_->close();
  while (auto text = listener_->try_receive(Clock::now())) {
    auto [from, body] = split_reply_to(*text);
    if (insert_message(o_.id, from, body, nestory_)) listener_->acknowledge();
  }
  listener_.reset();
}

PollLoop::PollLoop(PollOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PollLoop::~PollLoop() = default;

LoopOutcome PollLoop::start_up() { return impl_->start_up(); }

LoopOutcome PollLoop::cycle() { return impl_->cycle(); }

std::optional<int> PollLoop::finish(const LoopOutcome& outcome) {
  return impl_->finish(outcome);
}

void poll_loop(const PollOptions& options) {
  require_valid_listener_id(options.id);
  PollLoop loop(options);
  LoopOutcome outcome = loop.start_up();
  while (outcome.kind == LoopOutcome::Kind::kGoOn) outcome = loop.cycle();
  // The one place where the listener ends its process.
  if (auto status = loop.finish(outcome)) platform::exit_process(*status);
}

}  // namespace zelk
