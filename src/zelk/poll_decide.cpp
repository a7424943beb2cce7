#include "zelk/poll_decide.h"

#include <algorithm>

namespace zelk {

namespace {

constexpr std::chrono::milliseconds kWakeMargin{1};

// Time from now until the start of second `epoch`, no less than zero;
// nullopt when that is at least `limit` away. Compared in whole seconds
// first, so that no epoch overflows the nanosecond count.
std::optional<std::chrono::nanoseconds> until_second(
    std::int64_t epoch, std::chrono::system_clock::time_point now,
    std::chrono::milliseconds limit) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since_epoch =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
  const std::int64_t now_secs =
      std::chrono::floor<seconds>(since_epoch).count();
  if (epoch <= now_secs) return nanoseconds::zero();
  const std::int64_t limit_secs = std::chrono::ceil<seconds>(limit).count() + 1;
  if (epoch > now_secs + limit_secs) return std::nullopt;
  const auto until = nanoseconds(seconds(epoch)) - since_epoch;
  if (until >= limit) return std::nullopt;
  return until;
}

}  // namespace

std::optional<CycleStep> stop_step(const StopLook& look) {
  if (look.interrupted) return CycleStep::kInterrupted;
  if (!look.ready_present) return CycleStep::kReadyGone;
  if (look.stop_requested) return CycleStep::kStopRequested;
  return std::nullopt;
}

CyclePlan decide_cycle(const CycleView& view, PollClock::time_point now) {
  if (view.signed_off) return {false, CycleStep::kSignOff};
  if (view.pulse_deadline && now >= *view.pulse_deadline) {
    return {false, CycleStep::kPulseTrigger};
  }
  CyclePlan plan;
  if (view.spool) {
    // A failed count counts as rows waiting: they are never dropped unseen.
    if (view.spool->idle_ready || view.spool->pending.value_or(1) == 0) {
      plan.disarm_spool_deadline = true;
    } else if (now >= view.spool->deadline) {
      plan.step = CycleStep::kSpoolTimeOut;
      return plan;
    }
  }
  if (auto stop = stop_step(view.stop)) {
    plan.step = *stop;
  } else if (view.handoff_target) {
    plan.step = CycleStep::kHandOff;
  }
  return plan;
}

PollClock::time_point wait_deadline(const WaitDeadlines& d) {
  PollClock::time_point deadline = d.start + d.interval;
  if (d.alarm_epoch) {
    if (auto until = until_second(*d.alarm_epoch, d.wall_now, d.interval)) {
      deadline = std::min(
          deadline, d.start + std::chrono::duration_cast<PollClock::duration>(
                                  *until + kWakeMargin));
    }
  }
  for (const auto& due : {d.history, d.alarm_retry, d.pulse, d.spool}) {
    if (due) deadline = std::min(deadline, *due + kWakeMargin);
  }
  return std::max(deadline, d.start);
}

}  // namespace zelk
