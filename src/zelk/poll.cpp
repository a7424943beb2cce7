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

#include <nlohmann/json.hpp>

#include "diag.h"
#include "events.h"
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
#include "win_spawn.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The alarm file's state (full-resolution time, size, identity), or absent.
using FileTime = std::optional<AlarmFileState>;

constexpr std::chrono::seconds kSpoolDeadline{300};
// The loop never waits for another process's drain of its spool: that one
// delivers the rows, and a later cycle picks up whatever it left.
constexpr std::chrono::milliseconds kNoDrainWait{0};

[[noreturn]] void end_process(int status) { platform::exit_process(status); }

FileTime file_mtime(const fs::path& path) { return platform::file_state(path); }

std::string option_text(const FileTime& t) {
  if (!t) return "None";
  return "Some(" + std::to_string(t->mtime_ns) + " ns, " +
         std::to_string(t->size) + " bytes, file " +
         std::to_string(t->identity.device) + ":" +
         std::to_string(t->identity.index) + ")";
}

std::string option_text(const std::optional<std::int64_t>& v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
}

void trace(const std::string& line) {
  if (trace_enabled()) write_stderr(line);
}

void remove_quietly(const fs::path& path) {
  std::string err;  // a missing file is fine
  (void)platform::remove_file(path, &err);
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

// What is wrong with an alarm file that yielded no alarms, or nothing when
// it is fine (missing, empty list) or cannot be told.
std::optional<std::string> alarm_file_problem(const fs::path& path) {
  if (!path_exists(path)) return std::nullopt;
  auto text = read_file(path);
  if (!text) return text.error().message;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::string("not valid JSON");
  if (!parsed.is_array()) return std::string("not a JSON array");
  return std::nullopt;
}

class PollLoop {
 public:
  explicit PollLoop(const PollOptions& options) : o_(options) {}

  void run() {
    start_up();
    while (!cycle()) {
    }
  }

 private:
  void start_up();
  // Runs one cycle; true when the loop returns (deliver-once).
  bool cycle();
  void start_up_delivery();
  void start_up_scan();
  bool spool_deadline_step();
  bool deliver_received(const std::string& text);
  bool idle_delivery();
  // A drain of the spool for the cycle's deliveries; absent when it failed,
  // or, unless forced, when the spool cannot hold anything new.
  std::optional<SpoolDrain> drain_spool(bool forced);
  // Hands out the drained rows, each split as a received frame is, or, at
  // start-up, as stored; the watch learns of a drain that succeeded.
  void hand_out(SpoolDrain& drain, bool split = true);
  // Prints queued rows with ".idle-ready" cleared around them; true when
  // that ends a deliver-once loop.
  bool deliver_queued(SpoolDrain& drain);
  // Reports an alarm file that gave no alarms because it is broken.
  void check_alarm_file(const PulseCache& loaded);
  [[noreturn]] void terminate(bool remove_ready);
  [[noreturn]] void output_lost(const Error& error);
  [[noreturn]] void hand_off(const fs::path& target);
  void leave_socket_to_successor();

  const PollOptions& o_;
  std::uint32_t own_pid_ = 0;
  fs::path nestory_, perch_, ready_, info_, pulse_path_;
  std::vector<PulseEntry> alarms_;
  FileTime last_alarm_time_;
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

void PollLoop::check_alarm_file(const PulseCache& loaded) {
  if (!loaded.entries.empty()) return alarm_report_.ok();
  if (auto problem = alarm_file_problem(pulse_path_)) {
    alarm_report_.failed("Failed to read alarm file " + path_text(pulse_path_) +
                         ": " + *problem);
  } else {
    alarm_report_.ok();
  }
}

void PollLoop::start_up() {
  const std::string& id = o_.id;
  nestory_ = nestory_dir();
  perch_ = perch_dir(id);
  ready_ = ready_path(id);
  markers_.emplace(perch_);
  info_ = info_json_path(id);
  own_pid_ = platform::current_pid();

  if (!o_.force && path_exists(info_) &&
      !platform::get_env("ZELK_HANDOFF_CHILD")) {
    auto other = read_record_pid(perch_);
    if (other && *other != own_pid_ && process_alive(*other)) {
      print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                    std::to_string(*other) + ")");
      end_process(1);
    }
  }

  if (!path_exists(ready_) || o_.force) {
    prepare_perch(id);
    print_status(kCheck, "READY:" + id + " (drav v" + kVersion + ")");
  }

  if (path_exists(info_) && !read_session_record(info_)) {
    print_warning("Failed to read session record " + path_text(info_) +
                  ": not a valid record; writing a new one");
  }
  auto record = build_session_record(id, o_.mode, own_pid_, o_.session_id,
                                     o_.live, o_.psyche);
  write_session_record(id, record);
  record_project_identity(id);  // outcome ignored

  interrupted_ = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_handler(interrupted_);
  write_status_line(id, own_pid_, o_.mode);

  start_up_delivery();

  auto bound = Listener::bind(id, std::chrono::milliseconds(o_.poll_ms));
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    end_process(1);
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
}

void PollLoop::start_up_delivery() {
  spool_watch_.emplace(o_.id, nestory_);
  // Taken first: the drain below sees at least what this look saw.
  (void)spool_watch_->changed();
  auto drain = drain_spool(true);
  if (!drain) return;
  if (drain->rows().empty()) {
    spool_watch_->drained();
    return;
  }
  const auto& messages = drain->rows();
  mark_info_busy(info_);
  markers_->clear_idle_ready();
  if (messages.size() > 1) {
    print_status(kCheck, "DRAIN:" + std::to_string(messages.size()) +
                             " queued messages (senders: " +
                             sender_list(messages) + ")");
  }
  hand_out(*drain, false);
  if (o_.deliver_once) end_process(0);
}

void PollLoop::start_up_scan() {
  pulse_path_ = pulse_file_path(o_.id);
  auto cache = load_pulses(pulse_path_);
  check_alarm_file(cache);
  alarms_ = cache.entries;
  FileTime written;
  // Fired under the file's lock, so an alarm cancelled since the load stays
  // cancelled.
  if (auto pass = fire_due_in_file(pulse_path_, cache.entries, o_.id)) {
    alarms_ = std::move(pass->rest.entries);
    if (!pass->fired.empty()) written = pass->rest.modified;
  }
  // The time of our own write-back (read under the file's lock), so a
  // scheduler's later write still counts as a change.
  if (!written) written = file_mtime(pulse_path_);
  last_alarm_time_ = written ? written : cache.modified;
}

bool PollLoop::cycle() {
  const std::string& id = o_.id;

  // 1. Reload the alarm file when another process changed it.
  auto mtime = file_mtime(pulse_path_);
  if (mtime != last_alarm_time_) {
    trace("[POLL-DEBUG] mtime changed: " + option_text(last_alarm_time_) +
          " -> " + option_text(mtime) + "\n");
    auto cache = load_pulses(pulse_path_);
    trace("[POLL-DEBUG] loaded " + std::to_string(cache.entries.size()) +
          " entries from pulse file\n");
    check_alarm_file(cache);
    alarms_ = std::move(cache.entries);
    last_alarm_time_ = cache.modified ? cache.modified : mtime;
  }

  // 2. Sign-off and commune files.
  if (signal_base_) {
    check_signal_files(*signal_base_, id, seen_signal_files_, *listener_,
                       {perch_, ready_});
  }

  // 3. Pulse deadline.
  if (pulse_deadline_ && Clock::now() >= *pulse_deadline_) {
    auto stamp = local_timestamp_text();
    markers_->clear_idle_ready();
    listener_->close_busy();
    (void)write_stdout("PULSE_TRIGGER (" + stamp + ")\n");  // ends either way
    end_process(0);
  }

  // 4. Spool deadline.
  if (spool_deadline_ && spool_deadline_step()) return true;

  // 5-7. Interrupt, "ready" gone, stop request.
  if (interrupted_->load(std::memory_order_seq_cst)) terminate(true);
  if (!path_exists(ready_)) terminate(false);
  if (markers_->stop_requested()) {
    markers_->clear_stop_request();
    terminate(true);
  }

  // 8. Hand-off to a newer installed listener.
  if (auto target = find_handoff_target()) hand_off(*target);

  // 9. Wait for one message, until the poll interval or the next due second.
  auto next_epoch = next_pulse_epoch(alarms_);
  auto t0 = Clock::now();
  auto deadline = wait_deadline(t0, o_.poll_ms, next_epoch);
  trace("[POLL-DEBUG] deadline: next_epoch=" + option_text(next_epoch) +
        ", now=" + std::to_string(Clock::now().time_since_epoch().count()) +
        "\n");
  auto text = listener_->try_receive(deadline);
  if (text) {
    // 10. Deliver it now when idle, else keep it in the spool.
    if (deliver_received(*text)) return true;
  }

  // 11. Fire due alarms.
  trace("[POLL-DEBUG] calling drain_due_into_cache with " +
        std::to_string(alarms_.size()) + " entries\n");
  FileTime written;
  if (drain_due_into_cache(alarms_, id, pulse_path_, &written) > 0) {
    // Our own write-back is not a change to reload at the next cycle.
    last_alarm_time_ = written;
  }

  // 12. Idle delivery, unless a received message has just looked at the
  // markers and the spool: the next cycle does, within one interval.
  if (text) return false;
  return idle_delivery();
}

bool PollLoop::spool_deadline_step() {
  const std::string& id = o_.id;
  if (markers_->idle_ready()) {
    spool_deadline_.reset();  // the idle delivery takes over
    return false;
  }
  auto pending = count_pending(id, nestory_);
  if ((pending ? pending.value() : 1) == 0) {
    spool_deadline_.reset();
    return false;
  }
  if (Clock::now() < *spool_deadline_) return false;
  print_status(kCheck, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
  if (auto drain = drain_spool(true)) return deliver_queued(*drain);
  if (o_.deliver_once) {
    markers_->clear_idle_ready();
    listener_->close_busy();
    return true;
  }
  spool_deadline_.reset();
  return false;
}

bool PollLoop::deliver_received(const std::string& text) {
  const std::string& id = o_.id;
  auto [from, body] = split_reply_to(text);
  if (markers_->take_idle_ready()) {
    auto queued = drain_spool(false);
    if (queued) hand_out(*queued);
    if (Status out = emit_event(id, from, body, o_.psyche); !out) {
      output_lost(out.error());
    }
    // Only now, with the line out, does the sender count it as delivered.
    listener_->acknowledge();
    if (o_.deliver_once) {
      listener_->close_busy();
      return true;
    }
    markers_->set_idle_ready();
    return false;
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
  return false;
}

bool PollLoop::idle_delivery() {
  if (!markers_->idle_ready()) return false;
  if (!spool_watch_->changed()) {
    spool_deadline_.reset();  // as a drain that finds nothing
    return false;
  }
  auto drain = begin_drain(o_.id, nestory_, kNoDrainWait);
  if (!drain) return false;
  if (drain->rows().empty()) {
    spool_watch_->drained();
    spool_deadline_.reset();
    return false;
  }
  return deliver_queued(*drain);
}

std::optional<SpoolDrain> PollLoop::drain_spool(bool forced) {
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

void PollLoop::hand_out(SpoolDrain& drain, bool split) {
  std::optional<Error> lost;
  Status st = drain.deliver([&](const SpoolRow& row) -> Status {
    Status out = split ? render_row(o_.id, row, o_.psyche)
                       : emit_event(o_.id, row.from_id, row.body, o_.psyche);
    if (!out) lost = out.error();
    return out;
  });
  if (lost) output_lost(*lost);
  if (st) spool_watch_->drained();
}

bool PollLoop::deliver_queued(SpoolDrain& drain) {
  markers_->clear_idle_ready();
  hand_out(drain);
  if (o_.deliver_once) {
    listener_->close_busy();
    return true;
  }
  spool_deadline_.reset();
  markers_->set_idle_ready();
  return false;
}

void PollLoop::terminate(bool remove_ready) {
  if (remove_ready) remove_quietly(ready_);
  listener_->close();
  print_status(kCross, "TERMINATED:" + o_.id);
  end_process(0);
}

// Standard output is the agent's only way in: once a line cannot be written
// there, nobody reads this listener any more. It ends without counting
// anything unprinted as delivered: queued rows stay queued and a received
// frame is refused, so its sender queues it, all for the next listener of
// this id.
void PollLoop::output_lost(const Error& error) {
  markers_->clear_idle_ready();
  // Before the bind (the start-up delivery) nothing is registered yet and
  // the record already says busy.
  if (listener_) {
    listener_->refuse();
    listener_->close_busy();
  }
  print_warning(error.message);
  end_process(kFatalExitStatus);
}

void PollLoop::hand_off(const fs::path& target) {
  const std::string& id = o_.id;
  // A supervising wrapper does the hand-off itself: leave everything in
  // place for it.
  if (platform::get_env("ZELK_UNDER_WRAPPER")) {
    write_stderr("HANDOFF_DEFER:" + id + "\n");
    end_process(2);
  }
  // A child does not start a grandchild: its parent starts the newest
  // executable in its place.
  if (platform::get_env("ZELK_HANDOFF_CHILD")) {
    leave_socket_to_successor();
    remove_quietly(ready_);
    write_stderr("HANDOFF_BUBBLE:" + id + "\n");
    end_process(42);
  }
  fs::path next = target;
  for (;;) {
    print_status(kCheck, "HANDOFF:" + id + " target=" + platform::path_to_utf8(next));
    leave_socket_to_successor();
    remove_quietly(ready_);  // harmless again on a respawn
    auto status = spawn_and_wait(next, handoff_arguments(id, o_.live, o_.psyche),
                                 handoff_environment(platform::environment()));
    if (!status) {
      print_warning("HANDOFF_FAILED:" + id + " " + status.error().message);
      end_process(1);
    }
    if (status.value() != 42) end_process(status.value());
    auto newer = find_handoff_target();
    if (!newer) {
      print_warning("HANDOFF_RESPAWN_RACE:" + id +
                    " handoff_available=None after bubble");
      end_process(42);
    }
    next = *newer;
    print_status(kCheck, "HANDOFF_RESPAWN:" + id + " next=" + platform::path_to_utf8(next));
  }
}

// Unregisters, then keeps in the spool the frames that senders who found
// the old address already wrote, so the successor delivers them at start-up,
// and closes the socket: later senders are refused and spool instead of
// writing into a socket that nobody reads any more.
void PollLoop::leave_socket_to_successor() {
  if (!listener_) return;
  listener_->close();
  while (auto text = listener_->try_receive(Clock::now())) {
    auto [from, body] = split_reply_to(*text);
    if (insert_message(o_.id, from, body, nestory_)) listener_->acknowledge();
  }
  listener_.reset();
}

}  // namespace

void poll_loop(const PollOptions& options) {
  require_valid_listener_id(options.id);
  PollLoop loop(options);
  loop.run();
}

}  // namespace zelk
