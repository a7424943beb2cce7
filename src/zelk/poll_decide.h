// The poll loop's choices, as pure functions of what a cycle saw and the
// time: which of several endings that arrive in one cycle wins, and how long
// the cycle may wait for a message. The loop gathers the inputs
// (poll_cycle.cpp) and carries out the answer; nothing here reads a file, a
// clock or a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zelk {

using PollClock = std::chrono::steady_clock;

// The three ways of being told to stop, as one look saw them.
struct StopLook {
  bool interrupted = false;     // the console interrupt has come
  bool ready_present = true;    // "ready" exists: deleting it stops the loop
  bool stop_requested = false;  // ".stop" asks this listener to stop
};

// The spool deadline, and what it depends on, while it is armed.
struct SpoolDeadlineLook {
  PollClock::time_point deadline;
  bool idle_ready = false;  // ".idle-ready" exists: the idle delivery serves
  // Rows waiting for delivery, counted only when idle_ready is false;
  // absent when the count failed.
  std::optional<std::int64_t> pending;
};

// What one cycle saw before its wait. A message is seen only by the wait, so
// every ending below wins over a message that has not been taken yet; its
// sender, left without an answer, queues it.
struct CycleView {
  // A sign-off file appeared (the files found were announced while looking).
  bool signed_off = false;
  std::optional<PollClock::time_point> pulse_deadline;
  std::optional<SpoolDeadlineLook> spool;  // present iff the deadline is armed
  StopLook stop;
  std::optional<std::filesystem::path> handoff_target;
};

// What the cycle does, in the order of precedence: when several apply, the
// first one listed wins.
enum class CycleStep {
  kSignOff,  // STOP line, perch cleaned
  kPulseTrigger,  // PULSE_TRIGGER line
  kSpoolTimeOut,  // TIMEOUT line, queued rows delivered; the cycle ends there
  kInterrupted,  // TERMINATED, "ready" removed
  kReadyGone,  // TERMINATED
  kStopRequested,  // TERMINATED, ".stop" and "ready" removed
  kHandOff,  // a newer installed listener takes over
  kWait,  // wait for a message, fire due alarms, idle delivery
};

struct CyclePlan {
  // The spool deadline is dropped before the step: the agent is idle, so the
  // idle delivery takes over, or nothing deliverable is queued.
  bool disarm_spool_deadline = false;
  CycleStep step = CycleStep::kWait;
  bool operator==(const CyclePlan&) const = default;
};

CyclePlan decide_cycle(const CycleView& view, PollClock::time_point now);

// kInterrupted, kReadyGone or kStopRequested when the look says to stop.
// Also asked when standard output failed: being told to stop explains that.
std::optional<CycleStep> stop_step(const StopLook& look);

// Every deadline that may end a cycle's wait early.
struct WaitDeadlines {
  PollClock::time_point start;  // the wait begins
  std::chrono::milliseconds interval{};  // the poll interval: the longest wait
  // Due second of the next future alarm, and the wall clock read with it
  // (alarms are due by the wall clock).
  std::optional<std::int64_t> alarm_epoch;
  std::chrono::system_clock::time_point wall_now;
  std::optional<PollClock::time_point> history;  // printed into history
  std::optional<PollClock::time_point> alarm_retry;  // unstored alarms again
  std::optional<PollClock::time_point> pulse;  // PULSE_TRIGGER
  std::optional<PollClock::time_point> spool;  // TIMEOUT delivery
};

// When the wait must end: at the poll interval or a millisecond after the
// earliest deadline inside it, and never before start. The millisecond
// keeps a wait that counts whole milliseconds from waking just before the
// deadline, and an alarm's wake-up from landing just before its second.
PollClock::time_point wait_deadline(const WaitDeadlines& deadlines);

}  // namespace zelk
