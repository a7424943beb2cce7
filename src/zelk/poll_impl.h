// The poll loop's state and steps, shared by its start-up (poll.cpp), its
// cycle (poll_cycle.cpp: look, decide with poll_decide.h, act), its
// deliveries (poll_deliver.cpp) and its endings (poll_endings.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "common/listener.h"
#include "common/listener_lock.h"
#include "common/markers.h"
#include "common/print_history.h"
#include "common/result.h"
#include "common/spool.h"
#include "zelk/alarm_watch.h"
#include "zelk/poll.h"
#include "zelk/poll_decide.h"
#include "zelk/signal_files.h"

namespace zelk {

class PollLoop::Impl {
 public:
  explicit Impl(PollOptions options) : o_(std::move(options)) {}

  LoopOutcome start_up();
  LoopOutcome cycle();
  std::optional<int> finish(const LoopOutcome& outcome);

 private:
  LoopOutcome start_up_delivery();

  // The cycle: what it sees, gathered before anything is decided (new
  // signal files are announced while looking), then the plan carried out.
  CycleView look();
  StopLook look_at_stop() const;
  LoopOutcome carry_out(const CyclePlan& plan, const CycleView& view,
                        PollClock::time_point now);
  // The wait for a message from `start` on, its delivery, the history, the
  // due alarms, and the idle delivery when no message came.
  LoopOutcome wait_and_deliver(PollClock::time_point start);

  // Deliveries.
  LoopOutcome spool_time_out();
  LoopOutcome deliver_received(const std::string& text);
  LoopOutcome idle_delivery();
  // A drain of the spool for the cycle's deliveries; absent when it failed,
  // or, unless forced, when the spool cannot hold anything new.
  std::optional<SpoolDrain> drain_spool(bool forced);
  // Hands out the drained rows, each split as a received frame is, or, at
  // start-up, as stored; the watch learns of a drain that succeeded. The
  // error when standard output was lost on the way.
  std::optional<Error> hand_out(SpoolDrain& drain, bool split = true);
  // Notes a message just printed for the history. record_history writes
  // the notes in one transaction once no message has come for a moment
  // (history_deadline), so that the write neither delays a delivery nor
  // costs a commit per message while they come back to back.
  void note_printed(std::string from, std::string body, std::int64_t created_at,
                    std::int64_t spool_row);
  PollClock::time_point history_deadline() const;
  void record_history();
  // Prints queued rows with ".idle-ready" cleared around them.
  LoopOutcome deliver_queued(SpoolDrain& drain);

  // Whether the loop has been told to stop: interrupted, "ready" gone or a
  // stop request. Asked while standard output takes nothing.
  bool told_to_stop() const;
  // The ending for being told to stop, when the loop has been.
  std::optional<LoopOutcome> stop_ending();
  // The ending for one of stop_step's answers.
  LoopOutcome stop_outcome(CycleStep step);
  // After standard output failed: the stop ending when that was why,
  // else the lost output's.
  LoopOutcome output_failed(const Error& error);

  // Endings (poll_endings.cpp).
  int terminate(bool remove_ready);
  int pulse_trigger();
  int lose_output(const std::string& error);
  int hand_off(const std::filesystem::path& target);
  void leave_socket_to_successor();

  const PollOptions o_;
  // The current process; set at the start of start_up.
  std::uint32_t own_pid_ = 0;
  // The id's paths, set at the start of start_up and fixed from then on.
  std::filesystem::path nestory_, perch_, ready_, info_;
  // The pending alarms. Engaged iff start_up returned kGoOn: every cycle
  // has it, from the start-up scan on.
  std::optional<AlarmWatch> alarms_;
  // Engaged iff the loop was started with a pulse and start-up got past the
  // bind; set once then, never moved.
  std::optional<PollClock::time_point> pulse_deadline_;
  // When queued rows are delivered even to a busy agent. Engaged from the
  // first message queued while the agent is busy (later ones do not move
  // it) until a cycle finds the agent idle or nothing queued, or a time-out
  // or idle delivery has run.
  std::optional<PollClock::time_point> spool_deadline_;
  // Non-null from start-up's interrupt handler on. Set, once and for good,
  // by the console interrupt callback on another thread (only the first
  // loop of a process gets that callback).
  std::shared_ptr<std::atomic<bool>> interrupted_;
  // Woken right after interrupted_ is set; ends the cycle's waits. Null
  // before the handler and when the system had none to give.
  std::shared_ptr<platform::Waker> waker_;
  // Ends a wait for standard output to take a line: the waker, and
  // told_to_stop. Empty before the interrupt handler is installed.
  OutputStop output_stop_;
  // Non-null iff start-up took the listener lock; let go of (still
  // non-null) only when a hand-off child runs.
  std::unique_ptr<ListenerLock> lock_;
  // Non-null iff bound and not yet left to a hand-off successor: null
  // during the start-up delivery and after a failed bind.
  std::unique_ptr<Listener> listener_;
  // The working directory at start-up, where the signal files are looked
  // for; absent when it could not be read (no file is then looked for).
  std::optional<std::filesystem::path> signal_base_;
  // The signal files announced, and how each looked, between cycles.
  SignalWatch signal_watch_;
  // Engaged from the start-up delivery on: every drain from then on asks
  // it first and tells it of a drain that succeeded.
  std::optional<SpoolWatch> spool_watch_;
  // Engaged at the start of start_up; knows this session's stop-request
  // token once the lock is held.
  std::optional<PerchMarkers> markers_;
  // One warning per run of failed spool reads.
  ReportOnce spool_report_;
  // Messages printed and not yet in the history, in the order printed;
  // emptied by every record_history, whether or not the write succeeded.
  std::vector<PrintedMessage> printed_;
  // When the first and the last of printed_ were noted; meaningful only
  // while printed_ is not empty.
  PollClock::time_point first_note_, last_note_;
  // One warning per run of failed history writes.
  ReportOnce history_report_;
};

// The outcomes of the loop's steps.
namespace outcome {

inline LoopOutcome go_on() { return {}; }

inline LoopOutcome ending(LoopOutcome::Kind kind) {
  LoopOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

inline LoopOutcome exit_with(int status) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kExit);
  outcome.status = status;
  return outcome;
}

inline LoopOutcome terminated(bool remove_ready) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kTerminated);
  outcome.remove_ready = remove_ready;
  return outcome;
}

inline LoopOutcome output_lost(const Error& error) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kOutputLost);
  outcome.error = error.message;
  return outcome;
}

inline LoopOutcome hand_off_to(const std::filesystem::path& target) {
  LoopOutcome outcome = ending(LoopOutcome::Kind::kHandOff);
  outcome.target = target;
  return outcome;
}

}  // namespace outcome

}  // namespace zelk
