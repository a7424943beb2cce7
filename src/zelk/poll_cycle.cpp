// One cycle of the poll loop: it looks at everything that can end or steer
// it, decides with decide_cycle (poll_decide.h), and carries that out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/diag.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "common/spool.h"
#include "common/successor.h"
#include "zelk/alarm_watch.h"
#include "zelk/poll_decide.h"
#include "zelk/poll_impl.h"
#include "zelk/signal_files.h"

namespace zelk {

namespace {

using namespace outcome;
using Kind = LoopOutcome::Kind;

// The trace lines' form of an optional value: "None", or "Some(value)".
std::string some_or_none(const std::optional<std::int64_t>& v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
}

}  // namespace

LoopOutcome PollLoop::Impl::cycle() {
  const CycleView view = look();
  const PollClock::time_point now = PollClock::now();
  return carry_out(decide_cycle(view, now), view, now);
}

// Looks at everything, even what an ending found earlier makes moot: a
// cycle that goes on, as nearly every cycle does, needs every look anyway.
CycleView PollLoop::Impl::look() {
  // First, so that the wait ends at the next alarm of the file as it is.
  alarms_->reload_if_changed();
  CycleView view;
  view.signed_off = signal_base_ &&
                    check_signal_files(*signal_base_, o_.id, signal_watch_);
  view.pulse_deadline = pulse_deadline_;
  if (spool_deadline_) {
    SpoolDeadlineLook spool{*spool_deadline_, markers_->idle_ready(), {}};
    if (!spool.idle_ready) {
      if (auto pending = count_pending(o_.id, nestory_)) {
        spool.pending = pending.value();
      }
    }
    view.spool = spool;
  }
  view.stop = look_at_stop();
  view.handoff_target = find_handoff_target();
  return view;
}

StopLook PollLoop::Impl::look_at_stop() const {
  StopLook look;
  look.interrupted = interrupted_->load(std::memory_order_seq_cst);
  look.ready_present = path_exists(ready_);
  look.stop_requested = markers_->stop_requested();
  return look;
}

LoopOutcome PollLoop::Impl::carry_out(const CyclePlan& plan,
                                      const CycleView& view,
                                      PollClock::time_point now) {
  if (plan.disarm_spool_deadline) spool_deadline_.reset();
  switch (plan.step) {
    case CycleStep::kSignOff: return ending(Kind::kSignOff);
    case CycleStep::kPulseTrigger: return ending(Kind::kPulseTrigger);
    case CycleStep::kSpoolTimeOut: return spool_time_out();
    case CycleStep::kInterrupted:
    case CycleStep::kReadyGone:
    case CycleStep::kStopRequested: return stop_outcome(plan.step);
    case CycleStep::kHandOff: return hand_off_to(*view.handoff_target);
    case CycleStep::kWait: return wait_and_deliver(now);
  }
  return go_on();
}

LoopOutcome PollLoop::Impl::wait_and_deliver(PollClock::time_point start) {
  WaitDeadlines deadlines;
  deadlines.start = start;
  deadlines.interval = std::chrono::milliseconds(o_.poll_ms);
  deadlines.alarm_epoch = alarms_->next_epoch();
  if (deadlines.alarm_epoch) {
    deadlines.wall_now = std::chrono::system_clock::now();
  }
  if (!printed_.empty()) deadlines.history = history_deadline();
  deadlines.alarm_retry = alarms_->retry_at();
  deadlines.pulse = pulse_deadline_;
  deadlines.spool = spool_deadline_;
  const auto deadline = wait_deadline(deadlines);
  if (trace_enabled()) {
    write_stderr("[POLL-DEBUG] deadline: next_epoch=" +
                 some_or_none(deadlines.alarm_epoch) + ", now=" +
                 std::to_string(PollClock::now().time_since_epoch().count()) +
                 "\n");
  }
  auto text = listener_->try_receive(deadline, waker_.get());
  if (text) {
    if (LoopOutcome received = deliver_received(*text);
        received.kind != Kind::kGoOn) {
      return received;
    }
  }
  if (!printed_.empty() && PollClock::now() >= history_deadline()) {
    record_history();
  }

  alarms_->fire_due();

  // No idle delivery after a received message, which has just looked at the
  // markers and the spool: the next cycle does, within one interval.
  if (text) return go_on();
  return idle_delivery();
}

bool PollLoop::Impl::told_to_stop() const {
  return interrupted_->load(std::memory_order_seq_cst) ||
         !path_exists(ready_) || markers_->stop_requested();
}

std::optional<LoopOutcome> PollLoop::Impl::stop_ending() {
  if (auto step = stop_step(look_at_stop())) return stop_outcome(*step);
  return std::nullopt;
}

LoopOutcome PollLoop::Impl::stop_outcome(CycleStep step) {
  if (step == CycleStep::kStopRequested) markers_->clear_stop_request();
  // "ready" is already gone when its removal is what stopped the loop.
  return terminated(step != CycleStep::kReadyGone);
}

// A line cut short counts as not printed either way: its row stays queued,
// its frame is refused.
LoopOutcome PollLoop::Impl::output_failed(const Error& error) {
  if (auto stop = stop_ending()) return *stop;
  return output_lost(error);
}

}  // namespace zelk
