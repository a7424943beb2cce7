#include "poll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "alarm_watch.h"
#include "diag.h"
#include "events.h"
#include "exit_status.h"
#include "fatal.h"
#include "listener.h"
#include "listener_lock.h"
#include "markers.h"
#include "nestory.h"
#include "platform/platform.h"
#include "poll_impl.h"
#include "print_history.h"
#include "project.h"
#include "protocol.h"
#include "signal_files.h"
#include "spool.h"
#include "successor.h"
#include "timefmt.h"
#include "types.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSpoolDeadline{300};
// Printed messages go into the history once none has come for kHistoryQuiet,
// and never later than kHistoryDelayMax after the first of them.
constexpr std::chrono::milliseconds kHistoryQuiet{2};
constexpr std::chrono::milliseconds kHistoryDelayMax{50};
// A look at the listener lock holds it for an instant: a start rides that
// out, and the lock of a listener that just died (which Windows may let go
// of a little late). A hand-off child's parent lets go once the child runs.
constexpr std::chrono::milliseconds kLockWait{1000};
constexpr std::chrono::milliseconds kChildLockWait{10000};
// The loop never waits for another process's drain of its spool: that one
// delivers the rows, and a later cycle picks up whatever it left.
constexpr std::chrono::milliseconds kNoDrainWait{0};

// The trace lines' form of an optional value: "None", or "Some(value)".
std::string some_or_none(const std::optional<std::int64_t>& v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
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
  auto until_due =
      due - std::chrono::duration_cast<std::chrono::nanoseconds>(now_wall);
  if (until_due < std::chrono::nanoseconds::zero()) {
    until_due = std::chrono::nanoseconds::zero();
  }
  // Beyond the poll interval the exact value does not matter; this also keeps
  // far-future epochs from overflowing the time point.
  if (until_due >= std::chrono::milliseconds(poll_ms)) return interval_deadline;
  auto alarm_deadline = t0 + until_due + std::chrono::milliseconds(1);
  return std::min(alarm_deadline, interval_deadline);
}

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

LoopOutcome PollLoop::Impl::start_up() {
  const std::string& id = o_.id;
  nestory_ = nestory_dir();
  perch_ = perch_dir(id);
  ready_ = ready_path(id);
  markers_.emplace(perch_);
  info_ = info_json_path(id);
  own_pid_ = platform::current_pid();

  // Two spellings of one id started at once both pass the command's check;
  // once the perch exists its name is fixed, and only the spelling that
  // created it goes on (before anything in it is read or cleaned).
  std::string mkdir_err;
  // A perch that cannot be made is reported below, by the lock's fatal stop.
  (void)platform::create_private_directories(perch_, &mkdir_err);
  if (auto spelling = check_id_spelling(id); !spelling) {
    print_warning(spelling.error().message);
    return exit_with(kExitFailed);
  }

  // The id's one listener from here on, or none: nothing that says this
  // process runs is written before it holds the lock, --force or not. A
  // hand-off child waits for its parent to let go and continues its session.
  const bool child = platform::get_env("ZELK_HANDOFF_CHILD").has_value();
  auto taken =
      take_listener_lock(perch_, child ? kChildLockWait : kLockWait, child);
  if (!taken) {
    fatal_stop(
        "Failed to lock " +
            display_path(perch_ / platform::path_from_utf8(kListenerLockName)),
        taken.error().message);
  }
  if (!*taken) {
    auto holder = look_for_listener(perch_).who;
    print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                  (holder ? std::to_string(holder->pid) : "unknown") + ")");
    return exit_with(kExitFailed);
  }
  lock_ = std::move(taken.value());
  markers_->set_own_token(lock_->identity().token);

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
  waker_ = platform::make_waker();
  install_interrupt_handler(interrupted_, waker_);
  // A reader that stops taking lines must not keep the loop from ending.
  output_stop_ = {waker_, [this] { return told_to_stop(); }};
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
  alarms_.emplace(id);
  alarms_->start();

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
  // The record says busy only for a listener that ends with this delivery:
  // one that goes on is running, and its record keeps its pid.
  if (o_.deliver_once) mark_info_busy(info_);
  markers_->clear_idle_ready();
  if (messages.size() > 1) {
    print_status(kCheck, "DRAIN:" + std::to_string(messages.size()) +
                             " queued messages (senders: " +
                             sender_list(messages) + ")");
  }
  if (auto lost = hand_out(*drain, false)) return output_failed(*lost);
  return o_.deliver_once ? exit_with(kExitDone) : go_on();
}

LoopOutcome PollLoop::Impl::cycle() {
  const std::string& id = o_.id;
  // Each step may end the cycle; their order decides which ending wins when
  // several apply at once.
  alarms_->reload_if_changed();

  if (signal_base_ && check_signal_files(*signal_base_, id, signal_watch_)) {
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

  if (auto stop = stop_ending()) return *stop;

  if (auto target = find_handoff_target()) return hand_off_to(*target);

  auto next_epoch = alarms_->next_epoch();
  auto t0 = Clock::now();
  auto deadline = wait_deadline(t0, o_.poll_ms, next_epoch);
  if (trace_enabled()) {
    write_stderr(
        "[POLL-DEBUG] deadline: next_epoch=" + some_or_none(next_epoch) +
        ", now=" + std::to_string(Clock::now().time_since_epoch().count()) +
        "\n");
  }
  if (!printed_.empty()) deadline = std::min(deadline, history_deadline());
  auto text = listener_->try_receive(deadline, waker_.get());
  if (text) {
    if (LoopOutcome received = deliver_received(*text);
        received.kind != LoopOutcome::Kind::kGoOn) {
      return received;
    }
  }
  if (!printed_.empty() && Clock::now() >= history_deadline()) {
    record_history();
  }

  alarms_->fire_due();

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
      if (auto lost = hand_out(*queued)) return output_failed(*lost);
    }
    if (Status out = emit_event(id, from, body, o_.psyche, &output_stop_);
        !out) {
      return output_failed(out.error());
    }
    // Only now, with the line out, does the sender count it as delivered.
    listener_->acknowledge();
    note_printed(std::move(from), std::move(body), now_secs(), 0);
    if (o_.deliver_once) {
      listener_->close_busy();
      return ending(LoopOutcome::Kind::kDelivered);  // finish() records it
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
    // Split as a received frame is, from its drained text.
    std::string from = row.from_id, body = row.body;
    if (split) std::tie(from, body) = split_reply_to(drained_text(row));
    Status out = emit_event(o_.id, from, body, o_.psyche, &output_stop_);
    if (!out) {
      lost = out.error();
      return out;
    }
    note_printed(std::move(from), std::move(body), row.created_at, row.id);
    return out;
  });
  if (lost) return lost;
  if (st) spool_watch_->drained();
  return std::nullopt;
}

LoopOutcome PollLoop::Impl::deliver_queued(SpoolDrain& drain) {
  markers_->clear_idle_ready();
  if (auto lost = hand_out(drain)) return output_failed(*lost);
  if (o_.deliver_once) {
    listener_->close_busy();
    return ending(LoopOutcome::Kind::kDelivered);  // finish() records them
  }
  spool_deadline_.reset();
  markers_->set_idle_ready();
  return go_on();
}

void PollLoop::Impl::note_printed(std::string from, std::string body,
                                  std::int64_t created_at,
                                  std::int64_t spool_row) {
  if (event_dropped(o_.id, from, body)) return;
  last_note_ = Clock::now();
  if (printed_.empty()) first_note_ = last_note_;
  printed_.push_back(
      {std::move(from), std::move(body), created_at, now_secs(), spool_row});
}

Clock::time_point PollLoop::Impl::history_deadline() const {
  return std::min(last_note_ + kHistoryQuiet, first_note_ + kHistoryDelayMax);
}

void PollLoop::Impl::record_history() {
  if (printed_.empty()) return;
  if (auto st = record_printed(o_.id, nestory_, printed_); !st) {
    history_report_.failed("Failed to record the history of " + o_.id + ": " +
                           st.error().message);
  } else {
    history_report_.ok();
  }
  printed_.clear();
}

bool PollLoop::Impl::told_to_stop() const {
  return interrupted_->load(std::memory_order_seq_cst) ||
         !path_exists(ready_) || markers_->stop_requested();
}

std::optional<LoopOutcome> PollLoop::Impl::stop_ending() {
  if (interrupted_->load(std::memory_order_seq_cst)) return terminated(true);
  if (!path_exists(ready_)) return terminated(false);
  if (markers_->stop_requested()) {
    markers_->clear_stop_request();
    return terminated(true);
  }
  return std::nullopt;
}

// A line cut short counts as not printed either way: its row stays queued,
// its frame is refused.
LoopOutcome PollLoop::Impl::output_failed(const Error& error) {
  if (auto stop = stop_ending()) return *stop;
  return output_lost(error);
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
