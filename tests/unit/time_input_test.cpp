// Durations and due times as people write them, read in made-up zones so
// that the clock changes are where the test puts them.
#include "zelk/time_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {
namespace {

constexpr std::int64_t kNewYear = 1798761600;  // 2027-01-01T00:00:00Z
constexpr std::int64_t kHour = 3600;

// A zone at +1 h that moves to +2 h at `change` (spring) or, with
// fall_back, from +2 h to +1 h.
OffsetAt zone(std::int64_t change, bool fall_back) {
  return [=](std::int64_t epoch) -> std::int32_t {
    const bool before = epoch < change;
    return static_cast<std::int32_t>((before != fall_back ? 1 : 2) * kHour);
  };
}
OffsetAt fixed(std::int32_t offset) {
  return [=](std::int64_t) { return offset; };
}

TEST(TimeInput, Durations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } const cases[] = {
      {"0", 0},
      {"90", 90},
      {"+90", 90},
      {"-5", -5},
      {"90s", 90},
      {"10m", 600},
      {"1h30m", 5400},
      {"2d", 172800},
      {"1d2h3m4s", 93784},
      {"1D", 86400},
      {"0s", 0},
      {"106751991167300d", 9223372036854720000},
      {"106751991167301d", std::nullopt},  // beyond int64 seconds
      {"9223372036854775807s", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"10", 10},
      {"10x", std::nullopt},
      {"10m5", std::nullopt},
      {"30m1h", std::nullopt},  // units out of order
      {"1h1h", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {" 5", std::nullopt},
      {"5 m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.seconds);
  }
}

TEST(TimeInput, TimesInAFixedZone) {
  const std::int64_t now = kNewYear;  // 01:00 local at +1 h
  struct Case {
    const char* text;
    std::optional<std::int64_t> epoch;
  } const cases[] = {
      {"1798761600", kNewYear},
      {"@1798761600", kNewYear},
      {"-1", -1},
      {"2027-01-01T00:00Z", kNewYear},
      {"2027-01-01t00:00:00z", kNewYear},
      {"2027-01-01 00:00Z", kNewYear},
      {"2027-01-01T01:00", kNewYear},  // local, +1 h
      {"2027-01-01T03:30+02:30", kNewYear + kHour},
      {"2027-01-01T00:00-0100", kNewYear + kHour},
      {"2027-01-01T00:00-01", kNewYear + kHour},
      {"2024-02-29T01:00", 1709164800},  // a leap day
      {"2027-01-01T01:00:59", kNewYear + 59},
      {"01:30", kNewYear + 1800},       // later today
      {"00:30", kNewYear + 23 * kHour + 1800},  // tomorrow
      {"01:00", kNewYear + 24 * kHour},  // now itself is past
      {"1:30", kNewYear + 1800},
      {"2027-02-29T00:00", std::nullopt},
      {"2027-13-01T00:00", std::nullopt},
      {"2027-01-01T24:00", std::nullopt},
      {"2027-01-01T10:60", std::nullopt},
      {"2027-01-01", std::nullopt},
      {"2027-01-01T", std::nullopt},
      {"2027-01-01T10", std::nullopt},
      {"2027-01-01T10:00+", std::nullopt},
      {"2027-01-01T10:00+1", std::nullopt},
      {"2027-01-01T10:00 Z", std::nullopt},
      {"2027-1-01T10:00", std::nullopt},
      {"12:5", std::nullopt},
      {"123:00", std::nullopt},
      {"now", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TimeReading r = parse_time(c.text, now, fixed(3600));
    EXPECT_EQ(r.epoch, c.epoch) << r.why;
    EXPECT_EQ(r.why.empty(), c.epoch.has_value()) << r.why;
  }
}

// Around a change of the clock, a local time the zone skips or shows twice
// is refused with the reason, its neighbours are read as usual, and a clock
// time goes to the next day that has it.
TEST(TimeInput, LocalTimesAroundAChangeOfTheClock) {
  // At 2027-03-28T01:00Z: spring forward from 02:00 to 03:00 local, or fall
  // back from 03:00 to 02:00 local.
  const std::int64_t change = 1806195600;
  const auto spring = zone(change, false);
  const auto autumn = zone(change, true);
  const std::int64_t now = change - 12 * kHour;
  struct Case {
    const OffsetAt* zone;
    const char* text;
    std::optional<std::int64_t> epoch;
    const char* why;  // the start of the refusal
  } const cases[] = {
      {&spring, "2027-03-28T01:59", change - 60, ""},
      {&spring, "2027-03-28T02:30", std::nullopt,
       "that local time does not exist (the clock skips it)"},
      {&spring, "2027-03-28T03:00", change, ""},
      {&spring, "2027-03-28T02:30+01:00", change + 1800, ""},
      {&autumn, "2027-03-28T01:59", change - kHour - 60, ""},
      {&autumn, "2027-03-28T02:30", std::nullopt,
       "that local time happens twice (the clock is set back)"},
      {&autumn, "2027-03-28T03:00", change + kHour, ""},
      {&autumn, "2027-03-28T02:30+02:00", change - 1800, ""},
      // 02:30 does not come on the day the clock skips it: the next day's.
      {&spring, "02:30", change + 23 * kHour + 1800, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TimeReading r = parse_time(c.text, now, *c.zone);
    EXPECT_EQ(r.epoch, c.epoch) << r.why;
    EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << r.why;
  }
}

}  // namespace
}  // namespace zelk
