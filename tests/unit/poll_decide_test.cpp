// The poll loop's choices: which ending wins when several arrive in one
// cycle, and when a cycle's wait ends.
#include "zelk/poll_decide.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Step = CycleStep;

// Poll-clock deadlines below are offsets from this fixed instant, and decide_cycle gets it as the
// current time, so its cases come out the same whenever the test runs.
const PollClock::time_point kNow{1h};

// Takes an optional because stop_step returns one; an empty value prints as "none". The switch has
// no default, so a value outside the listed steps falls through to "?".
std::string step_name(std::optional<Step> step) {
  if (!step) return "none";
  switch (*step) {
    case Step::kSignOff: return "sign-off";
    case Step::kPulseTrigger: return "pulse";
    case Step::kSpoolTimeOut: return "spool time-out";
    case Step::kInterrupted: return "interrupted";
    case Step::kReadyGone: return "ready gone";
    case Step::kStopRequested: return "stop request";
    case Step::kHandOff: return "hand-off";
    case Step::kWait: return "wait";
  }
  return "?";
}

// Puts the disarm flag in front of the step, so a plan that is wrong only in that flag still reads
// differently from the expected one.
std::string plan_text(const CyclePlan& plan) {
  return std::string(plan.disarm_spool_deadline ? "disarm, " : "") +
         step_name(plan.step);
}

// A spool deadline that has passed with rows queued and the agent busy.
SpoolDeadlineLook spool_due() { return {kNow - 1ms, false, 3}; }

// The view with the conditions named by letter: S sign-off file, P pulse
// deadline passed, T spool deadline passed, I interrupt, R "ready" gone,
// Q stop request, H newer listener installed.
CycleView view_of(const std::string& conditions) {
  // The letters are changes to a default view, and the "nothing" case expects that view to wait.
  // So "ready" has to count as present by default, which is why R clears a flag where the other
  // letters set something.
  CycleView view;
  // Each letter touches its own field, so their order in the string does not matter: "PT" and "TP"
  // give the same view.
  for (char c : conditions) {
    switch (c) {
      case 'S': view.signed_off = true; break;
      case 'P': view.pulse_deadline = kNow - 1ms; break;
      case 'T': view.spool = spool_due(); break;
      case 'I': view.stop.interrupted = true; break;
      case 'R': view.stop.ready_present = false; break;
      case 'Q': view.stop.stop_requested = true; break;
      case 'H': view.handoff_target = "newer/zelk"; break;
      // A mistyped letter fails the test instead of quietly checking a view with one condition
      // fewer.
      default: ADD_FAILURE() << "no condition " << c;
    }
  }
  return view;
}

// Replaces the whole spool look, so a T given to view_of would be lost. The view is taken by
// value, which lets a case wrap view_of in one expression.
CycleView with_spool(CycleView view, SpoolDeadlineLook spool) {
  view.spool = spool;
  return view;
}

CycleView with_pulse(CycleView view, PollClock::time_point deadline) {
  view.pulse_deadline = deadline;
  return view;
}

// The expected plan is written {disarm_spool_deadline, step}; {true, Step::kWait} means drop the
// spool deadline and then wait.
struct PlanCase {
  std::string name;
  CycleView view;
  CyclePlan expected;
};

// Uses EXPECT rather than ASSERT so that one wrong case does not hide the results of those after
// it.
void expect_plans(const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    const CyclePlan plan = decide_cycle(c.view, kNow);
    EXPECT_EQ(plan, c.expected) << c.name << ": got " << plan_text(plan)
                                << ", expected " << plan_text(c.expected);
  }
}

// The baseline for the combined cases: each condition must lead to its own step before precedence
// between two of them means anything.
TEST(DecideCycle, OneConditionAlone) {
  expect_plans({
      {"nothing", view_of(""), {false, Step::kWait}},
      {"S", view_of("S"), {false, Step::kSignOff}},
      {"P", view_of("P"), {false, Step::kPulseTrigger}},
      {"T", view_of("T"), {false, Step::kSpoolTimeOut}},
      {"I", view_of("I"), {false, Step::kInterrupted}},
      {"R", view_of("R"), {false, Step::kReadyGone}},
      {"Q", view_of("Q"), {false, Step::kStopRequested}},
      {"H", view_of("H"), {false, Step::kHandOff}},
  });
}

// Seven letters make 7 * 6 / 2 = 21 pairs, and each is listed once. Together they fix the
// precedence S, P, T, I, R, Q, H: in each pair the letter that stands earlier in that row wins. A
// new condition needs a pair with each existing letter.
TEST(DecideCycle, TwoAtOnce) {
  expect_plans({
      {"SP", view_of("SP"), {false, Step::kSignOff}},
      {"ST", view_of("ST"), {false, Step::kSignOff}},
      {"SI", view_of("SI"), {false, Step::kSignOff}},
      {"SR", view_of("SR"), {false, Step::kSignOff}},
      {"SQ", view_of("SQ"), {false, Step::kSignOff}},
      {"SH", view_of("SH"), {false, Step::kSignOff}},
      {"PT", view_of("PT"), {false, Step::kPulseTrigger}},
      {"PI", view_of("PI"), {false, Step::kPulseTrigger}},
      {"PR", view_of("PR"), {false, Step::kPulseTrigger}},
      {"PQ", view_of("PQ"), {false, Step::kPulseTrigger}},
      {"PH", view_of("PH"), {false, Step::kPulseTrigger}},
      // The queued rows go out first; the next cycle looks again.
      {"TI", view_of("TI"), {false, Step::kSpoolTimeOut}},
      {"TR", view_of("TR"), {false, Step::kSpoolTimeOut}},
      {"TQ", view_of("TQ"), {false, Step::kSpoolTimeOut}},
      {"TH", view_of("TH"), {false, Step::kSpoolTimeOut}},
      {"IR", view_of("IR"), {false, Step::kInterrupted}},
      {"IQ", view_of("IQ"), {false, Step::kInterrupted}},
      {"IH", view_of("IH"), {false, Step::kInterrupted}},
      {"RQ", view_of("RQ"), {false, Step::kReadyGone}},
      {"RH", view_of("RH"), {false, Step::kReadyGone}},
      {"QH", view_of("QH"), {false, Step::kStopRequested}},
  });
}

// Checks that the order found in pairs holds when more conditions meet. The last case sets all
// seven, and the sign-off still wins.
TEST(DecideCycle, ThreeOrMoreAtOnce) {
  expect_plans({
      {"SPT", view_of("SPT"), {false, Step::kSignOff}},
      {"PIR", view_of("PIR"), {false, Step::kPulseTrigger}},
      {"TIH", view_of("TIH"), {false, Step::kSpoolTimeOut}},
      {"IRQ", view_of("IRQ"), {false, Step::kInterrupted}},
      {"RQH", view_of("RQH"), {false, Step::kReadyGone}},
      {"SPTIRQH", view_of("SPTIRQH"), {false, Step::kSignOff}},
  });
}

// The looks are written {deadline, agent idle, rows queued}. A passed deadline is dropped when the
// agent is idle or the count is 0, and the decision then goes on to the later conditions, so a
// plan can carry both the disarm flag and an ending such as kInterrupted.
TEST(DecideCycle, SpoolDeadlineArmed) {
  const SpoolDeadlineLook idle{kNow - 1ms, true, std::nullopt};
  // A count of 0 and a missing count differ: 0 means nothing is waiting and disarms, while nullopt
  // means the count is not known and still gives a time-out.
  const SpoolDeadlineLook empty{kNow - 1ms, false, 0};
  const SpoolDeadlineLook uncounted{kNow - 1ms, false, std::nullopt};
  // One millisecond ahead of kNow, so neither a time-out nor a disarm is expected although three
  // rows are queued.
  const SpoolDeadlineLook early{kNow + 1ms, false, 3};
  expect_plans({
      // The idle delivery takes over; what else applies still does.
      {"idle", with_spool(view_of(""), idle), {true, Step::kWait}},
      {"idle + I", with_spool(view_of("I"), idle), {true, Step::kInterrupted}},
      {"idle + H", with_spool(view_of("H"), idle), {true, Step::kHandOff}},
      {"nothing queued", with_spool(view_of(""), empty), {true, Step::kWait}},
      {"nothing queued + Q",
       with_spool(view_of("Q"), empty),
       {true, Step::kStopRequested}},
      // Endings before the spool step leave the deadline as it is.
      {"idle + S", with_spool(view_of("S"), idle), {false, Step::kSignOff}},
      {"nothing queued + P",
       with_spool(view_of("P"), empty),
       {false, Step::kPulseTrigger}},
      // A failed count is taken as rows queued.
      {"count failed",
       with_spool(view_of(""), uncounted),
       {false, Step::kSpoolTimeOut}},
      {"count failed + R",
       with_spool(view_of("R"), uncounted),
       {false, Step::kSpoolTimeOut}},
      {"not yet due", with_spool(view_of(""), early), {false, Step::kWait}},
      {"not yet due + R",
       with_spool(view_of("R"), early),
       {false, Step::kReadyGone}},
      {"due this instant",
       with_spool(view_of(""), {kNow, false, 1}),
       {false, Step::kSpoolTimeOut}},
  });
}

// Fixes the boundary: a deadline equal to now has passed, and one a nanosecond later has not. The
// last case shows that a pulse deadline still ahead does not hold back a spool time-out, though P
// comes before T.
TEST(DecideCycle, PulseDeadlineAtOrPast) {
  expect_plans({
      {"this instant",
       with_pulse(view_of(""), kNow),
       {false, Step::kPulseTrigger}},
      {"a nanosecond ahead",
       with_pulse(view_of(""), kNow + 1ns),
       {false, Step::kWait}},
      {"ahead + T",
       with_pulse(view_of("T"), kNow + 1s),
       {false, Step::kSpoolTimeOut}},
  });
}

// The look is written {interrupted, ready_present, stop_requested}. The middle flag works the
// other way round, so {false, true, false} is the quiet state and yields no step.
TEST(StopStep, InterruptThenReadyThenRequest) {
  struct Case {
    const char* name;
    StopLook look;
    std::optional<Step> expected;
  };
  // Three flags give 2 * 2 * 2 = 8 combinations, and the table has each of them.
  const std::vector<Case> cases = {
      {"nothing", {false, true, false}, std::nullopt},
      {"I", {true, true, false}, Step::kInterrupted},
      {"R", {false, false, false}, Step::kReadyGone},
      {"Q", {false, true, true}, Step::kStopRequested},
      {"IR", {true, false, false}, Step::kInterrupted},
      {"IQ", {true, true, true}, Step::kInterrupted},
      {"RQ", {false, false, true}, Step::kReadyGone},
      {"IRQ", {true, false, true}, Step::kInterrupted},
  };
  for (const auto& c : cases) {
    auto step = stop_step(c.look);
    EXPECT_EQ(step, c.expected) << c.name << ": got " << step_name(step)
                                << ", expected " << step_name(c.expected);
  }
}

// The wall clock at 1,700,000,000 s plus `fraction`.
std::chrono::system_clock::time_point wall_at(
    std::chrono::milliseconds fraction) {
  // The tick of system_clock differs between standard libraries; the explicit cast lets this
  // compile even where the tick is coarser than a millisecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1'700'000'000) + fraction));
}
// Must stay equal to the seconds in wall_at. An alarm's distance is the difference between the
// two: kSecond + 1 seen at 700 ms past kSecond is 300 ms away.
constexpr std::int64_t kSecond = 1'700'000'000;

struct WaitCase {
  const char* name;
  WaitDeadlines deadlines;
  std::chrono::microseconds expected;  // after start
};

// The base for the other builders: with no further deadline set, the wait ends at the interval,
// 500 ms after kNow.
WaitDeadlines interval_only() {
  WaitDeadlines d;
  d.start = kNow;
  d.interval = 500ms;
  return d;
}

WaitDeadlines alarm(std::int64_t epoch, std::chrono::milliseconds fraction) {
  WaitDeadlines d = interval_only();
  d.alarm_epoch = epoch;
  d.wall_now = wall_at(fraction);
  return d;
}

// Takes a pointer to member so that one helper can set history, alarm_retry, pulse or spool. The
// offset may be negative for a deadline already past.
WaitDeadlines with(WaitDeadlines d,
                   std::optional<PollClock::time_point> WaitDeadlines::*field,
                   PollClock::duration from_start) {
  d.*field = kNow + from_start;
  return d;
}

// The expected times follow one rule: a deadline gets 1 ms added, and the result is held between
// the start and the interval. So 2 ms gives 3 ms, 800 ms gives 500 ms, and -5 ms gives 0 ms. An
// alarm whose second has begun counts as 0 ms away and gives 1 ms.
TEST(WaitDeadline, EarliestDeadlineWithinTheInterval) {
  // Epoch seconds this large or small overflow 64 bits when turned into nanoseconds, so these two
  // cases check that the extremes end at the interval and at 1 ms.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  WaitDeadlines zero_interval =
      with(interval_only(), &WaitDeadlines::history, 2ms);
  zero_interval.interval = 0ms;
  // Alarm at 300 ms, history at 40, retry at 100, pulse at 250 and spool at 20: the spool is
  // earliest, and the added millisecond makes 21 ms.
  WaitDeadlines several =
      with(alarm(kSecond + 1, 700ms), &WaitDeadlines::history, 40ms);
  several = with(several, &WaitDeadlines::alarm_retry, 100ms);
  several = with(several, &WaitDeadlines::pulse, 250ms);
  several = with(several, &WaitDeadlines::spool, 20ms);
  const std::vector<WaitCase> cases = {
      {"the interval alone", interval_only(), 500ms},
      {"alarm 600 ms away, past the interval", alarm(kSecond + 1, 400ms),
       500ms},
      {"alarm 300 ms away", alarm(kSecond + 1, 700ms), 301ms},
      {"alarm exactly one interval away", alarm(kSecond + 1, 500ms), 500ms},
      {"alarm whose second has begun", alarm(kSecond, 300ms), 1ms},
      {"alarm in the far future", alarm(kMax, 0ms), 500ms},
      {"alarm in the far past", alarm(kMin, 0ms), 1ms},
      {"history in 2 ms", with(interval_only(), &WaitDeadlines::history, 2ms),
       3ms},
      {"history already due",
       with(interval_only(), &WaitDeadlines::history, -5ms), 0ms},
      {"history past the interval",
       with(interval_only(), &WaitDeadlines::history, 800ms), 500ms},
      {"alarm retry in 100 ms",
       with(interval_only(), &WaitDeadlines::alarm_retry, 100ms), 101ms},
      {"pulse in 250 ms", with(interval_only(), &WaitDeadlines::pulse, 250ms),
       251ms},
      {"spool time-out in 10 ms",
       with(interval_only(), &WaitDeadlines::spool, 10ms), 11ms},
      {"the earliest of several", several, 21ms},
      {"a zero interval", zero_interval, 0ms},
  };
  for (const auto& c : cases) {
    const auto got = std::chrono::duration_cast<std::chrono::microseconds>(
        wait_deadline(c.deadlines) - kNow);
    EXPECT_EQ(got.count(), c.expected.count()) << c.name << " (microseconds)";
  }
}

}  // namespace
}  // namespace zelk
