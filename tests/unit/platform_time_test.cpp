// The platform seam: local time.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;

using test::TempDir;
namespace fs = std::filesystem;

using test::ChildResult;
using test::run_child;

// ---- Children --------------------------------------------------------------

// Prints local_time of each epoch, one per line.
ZELK_TEST_CHILD(local_times) {
  // Each argument is one epoch in decimal text, with a minus sign for times before 1970.
  for (const auto& a : args) {
    auto t = platform::local_time(std::stoll(a));
    std::printf("%lld-%02d-%02d %02d:%02d:%02d offset %d\n",
                static_cast<long long>(t.year), t.month, t.day, t.hour,
                t.minute, t.second, t.utc_offset_seconds);
  }
  return 0;
}

// ---- Local time
// --------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the previous year, so a leap day falls at
  // the end of the counting year and shifts no later month.
  y -= m <= 2;
  // Integer division drops toward zero, so a negative year is lowered by 399 first to get the
  // floor: year -1 gives -400 / 400 = -1, and yoe is then 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // With March as month 0 this gives the days before the month: 155 / 5 = 31 for April, 308 / 5 =
  // 61 for May. February 29 comes out last, as 337 + 29 - 1 = 365.
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 must come out as 0: era 4, yoe 369 and doy 306 make doe 135080, and 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::string describe(const platform::LocalTime& t) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%lld-%02d-%02d %02d:%02d:%02d offset %d",
                static_cast<long long>(t.year), t.month, t.day, t.hour,
                t.minute, t.second, t.utc_offset_seconds);
  return buf;
}

// The fields are a valid date and time, and minus the offset they name the
// epoch that was asked for.
void expect_consistent(std::int64_t epoch, const platform::LocalTime& t) {
  SCOPED_TRACE("epoch " + std::to_string(epoch) + " -> " + describe(t));
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month checks stop the function, because the month indexes kDays below.
  ASSERT_GE(t.month, 1);
  ASSERT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, kDays[t.month - 1]);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 59);
  EXPECT_LE(std::abs(t.utc_offset_seconds), 18 * 3600);
  // At the ends of the range 64 bits are too few: INT64_MAX in a zone east of UTC has a local
  // count above INT64_MAX.
  const __int128 day = days_from_civil(t.year, t.month, t.day);
  const __int128 local = day * 86400 + __int128{t.hour} * 3600 +
                         __int128{t.minute} * 60 + t.second;
  // Epoch 0 at offset -28800 reads 1969-12-31 16:00:00, so local is -86400 + 57600 = -28800, and
  // taking off the offset gives 0 again.
  EXPECT_TRUE(local - t.utc_offset_seconds == epoch)
      << "fields disagree with the epoch";
}

TEST(PlatformTime, LocalTimeIsConsistentForEveryRangeOfEpochs) {
  const std::int64_t epochs[] = {INT64_MIN,
                                 INT64_MIN + 1,
                                 -(std::int64_t{1} << 55) - 1,
                                 -62135596800 /* 0001 */,
                                 -11644473600 /* 1601 */,
                                 -86400,
                                 -1,
                                 0,
                                 1,
                                 951782400 /* 2000-02-29 */,
                                 1710064800,
                                 4102444800 /* 2100 */,
                                 910692730085 /* 30828 */,
                                 std::int64_t{1} << 55,
                                 (std::int64_t{1} << 55) + 1,
                                 INT64_MAX - 1,
                                 INT64_MAX};
  for (std::int64_t e : epochs) expect_consistent(e, platform::local_time(e));
  // Far out of any system's range the years still come from the epoch.
  EXPECT_LT(platform::local_time(INT64_MIN).year, -292'000'000'000);
  // INT64_MAX seconds are about 292.277 billion years, so both bounds lie just inside the real
  // values, and a clamped year fails.
  EXPECT_GT(platform::local_time(INT64_MAX).year, 292'000'000'000);
}

// In a child, whose time zone comes from its environment from the start.
TEST(PlatformTime, PacificOffsetsAcrossDaylightSavingChanges) {
  struct Case {
    std::int64_t epoch;
    const char* local;
  };
  // Each change is sampled at its last second before and its first second after. In spring
  // 01:59:59 is followed by 03:00:00; in autumn 01:00:00 comes a second time, and only the offset
  // tells the two apart.
  const Case cases[] = {
      {0, "1969-12-31 16:00:00 offset -28800"},
      {1704067200, "2023-12-31 16:00:00 offset -28800"},
      {1710064799, "2024-03-10 01:59:59 offset -28800"},  // spring forward
      {1710064800, "2024-03-10 03:00:00 offset -25200"},
      {1719792000, "2024-06-30 17:00:00 offset -25200"},
      {1730624399, "2024-11-03 01:59:59 offset -25200"},  // fall back
      {1730624400, "2024-11-03 01:00:00 offset -28800"},
  };
  std::vector<std::string> epochs;
  std::string expected;
  for (const auto& c : cases) {
    epochs.push_back(std::to_string(c.epoch));
    expected += std::string(c.local) + "\n";
  }
  if (!kWindows && !fs::exists("/usr/share/zoneinfo/America/Los_Angeles"))
    GTEST_SKIP() << "no time zone data installed";
  TempDir dir;
  // Under wine the zone follows the Unix TZ that wine started with, not the
  // Windows environment.
  platform::SpawnOptions utc;
  // The UTC run comes first as a probe: a negative offset in its output shows that the zone was
  // not taken from TZ.
  utc.set_env = {{"TZ", "UTC"}};
  ChildResult r = run_child(dir, "local_times", {"1710064800", "-1"}, utc);
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  if (kWindows && r.out.find("offset -") != std::string::npos)
    GTEST_SKIP() << "TZ does not select the zone here: " << r.out;
  EXPECT_EQ(r.out,
            "2024-03-10 10:00:00 offset 0\n1969-12-31 23:59:59 offset 0\n");

  platform::SpawnOptions pacific;
  pacific.set_env = {{"TZ", "America/Los_Angeles"}};
  r = run_child(dir, "local_times", epochs, pacific);
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  if (kWindows && r.out.find("offset -25200") == std::string::npos)
    GTEST_SKIP() << "TZ does not select the zone here: " << r.out;
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace zelk
