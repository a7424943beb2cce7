/*
 * Compares the text forms of times with exact strings, from both ends of the int64 range to the
 * clock changes of one real zone. Broken-down times and fixed epochs come from tables. Texts taken
 * from the running clock are instead held between two clock reads or checked by shape. The fixture
 * changes TZ and has the C library reload its zone, so its tests call use() before they convert
 * anything, and TearDown puts the earlier value back.
 */
#include "common/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zelk {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// "[-]YYYY[Y...]-MM-DDTHH:MM:SS" followed by the given zone suffix shape.
bool has_rfc3339_shape(const std::string& text, bool zulu) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t year_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // The year is scanned apart from the rest because its width varies: four digits at least, more
  // from 10000 on. What follows has a fixed length.
  if (i - year_start < 4) return false;
  const std::string rest = text.substr(i);
  const std::string pattern = zulu ? "-dd-ddTdd:dd:ddZ"
                                   : "-dd-ddTdd:dd:dd+dd:dd";
  if (rest.size() != pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    char p = pattern[k], c = rest[k];
    // In the pattern 'd' accepts a digit and '+' accepts either sign; other characters must match
    // exactly. Ranges are not checked, so a month of 99 would still have the shape.
    if (p == 'd'   ? !(c >= '0' && c <= '9')
        : p == '+' ? !(c == '+' || c == '-')
                   : c != p) {
      return false;
    }
  }
  return true;
}

TEST(TimeFormat, Rfc3339FromBrokenDownTime) {
  struct Case {
    platform::LocalTime t;
    const char* want;
  };
  // The offset is cut to whole minutes toward zero but keeps its sign: -28378 s is 7 h 52 min 58 s
  // west and prints -07:52, and -59 s prints -00:00. Years are padded to four digits after the
  // sign, so -1 gives -0001.
  const std::vector<Case> cases = {
      {{2023, 11, 14, 14, 13, 20, -28800}, "2023-11-14T14:13:20-08:00"},
      {{2024, 7, 4, 1, 2, 3, -25200}, "2024-07-04T01:02:03-07:00"},
      {{1970, 1, 1, 0, 0, 0, 0}, "1970-01-01T00:00:00+00:00"},
      {{2024, 1, 1, 5, 45, 0, 20700}, "2024-01-01T05:45:00+05:45"},
      {{2024, 1, 1, 23, 59, 59, 50400}, "2024-01-01T23:59:59+14:00"},
      {{1883, 11, 18, 9, 20, 22, -28378}, "1883-11-18T09:20:22-07:52"},
      {{1900, 1, 1, 0, 0, 0, -59}, "1900-01-01T00:00:00-00:00"},
      {{5, 3, 9, 0, 0, 0, 0}, "0005-03-09T00:00:00+00:00"},
      {{0, 1, 1, 0, 0, 0, 0}, "0000-01-01T00:00:00+00:00"},
      {{-1, 12, 31, 23, 59, 59, 0}, "-0001-12-31T23:59:59+00:00"},
      {{10000, 1, 1, 0, 0, 0, 3600}, "10000-01-01T00:00:00+01:00"},
      {{292277026596, 12, 4, 15, 30, 7, 0},
       "292277026596-12-04T15:30:07+00:00"},
      {{-292277022657, 1, 27, 8, 29, 52, 0},
       "-292277022657-01-27T08:29:52+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.want)
        << "year " << c.t.year << " offset " << c.t.utc_offset_seconds;
  }
}

TEST(TimeFormat, TimestampLabelDependsOnTheOffsetAlone) {
  struct Case {
    std::int32_t offset;
    const char* want;
  };
  // The date is in January in each row, yet -25200 gives PDT, so the label cannot come from the
  // calendar. One second off, at -28801, it is already the plain PT.
  const std::vector<Case> cases = {
      {-28800, "2025-01-31 14:05:09 PST"}, {-25200, "2025-01-31 14:05:09 PDT"},
      {0, "2025-01-31 14:05:09 PT"},       {3600, "2025-01-31 14:05:09 PT"},
      {-28801, "2025-01-31 14:05:09 PT"},  {-21600, "2025-01-31 14:05:09 PT"},
  };
  for (const auto& c : cases) {
    platform::LocalTime t{2025, 1, 31, 14, 5, 9, c.offset};
    EXPECT_EQ(format_local_timestamp(t), c.want) << "offset " << c.offset;
  }
}

TEST(TimeFormat, UtcTextForAnyEpoch) {
  // Negative epochs must round down to the day: -1 is the last second of 1969-12-31, not a time in
  // 1970. Year 0 exists here, so one second before 0000-01-01 falls in year -0001.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {kMax, "292277026596-12-04T15:30:07Z"},
      {kMin, "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& [epoch, want] : cases) {
    EXPECT_EQ(utc_rfc3339(epoch), want) << "epoch " << epoch;
  }
}

TEST(TimeFormat, NowTexts) {
  using namespace std::chrono;
  // The clock is read before and after the calls, so the results can be bounded without a fixed
  // time.
  auto before =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t now = now_secs();
  std::string utc = utc_timestamp_text();
  auto after =
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_TRUE(has_rfc3339_shape(utc, true)) << utc;
  // The second may turn over between the reads, so the text may match either end of the bracket.
  EXPECT_TRUE(utc == utc_rfc3339(before) || utc == utc_rfc3339(after)) << utc;

  std::string stamp = local_timestamp_text();
  // The expected label is worked out from the offset in force now, which keeps the test
  // independent of the zone of the machine it runs on.
  platform::LocalTime lt = platform::local_time(now_secs());
  std::string label = lt.utc_offset_seconds == -28800   ? " PST"
                      : lt.utc_offset_seconds == -25200 ? " PDT"
                                                        : " PT";
  // The date and time take 19 characters and the label follows. The assertion stops the test here,
  // since substr(19) and the indexing below need a text that long.
  ASSERT_GT(stamp.size(), 19u) << stamp;
  EXPECT_EQ(stamp.substr(19), label) << stamp;
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
}

TEST(TimeFormat, ExtremeEpochsNeverFail) {
  for (std::int64_t epoch :
       {kMin, kMin + 1, std::int64_t{-62167219201}, std::int64_t{-1},
        std::int64_t{0}, std::int64_t{253402300800}, std::int64_t{32536850000},
        kMax - 1, kMax}) {
    // The machine's zone is unknown here, so only the shape is checked. At kMin and kMax, adding
    // an offset to the epoch in 64 bits could overflow, which the conversion has to cope with.
    std::string text = local_rfc3339(epoch);
    EXPECT_TRUE(has_rfc3339_shape(text, false))
        << "epoch " << epoch << ": " << text;
  }
}

// Sets TZ for the fixture's lifetime; the POSIX C library reads it.
class WithTimeZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    std::string err;
    ASSERT_TRUE(platform::set_env("TZ", tz, &err)) << err;
    // The C library keeps the zone it has loaded, so a new TZ is followed by a reload before the
    // next conversion.
    reload_zone();
  }
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows takes its zone from the system settings, not TZ";
#endif
    saved_ = platform::get_env("TZ");
  }
  void TearDown() override {
    // TearDown runs even after a skip in SetUp. Without this return, the still empty saved_ would
    // cause TZ to be unset.
    if (IsSkipped()) return;
    std::string err;
    if (saved_) {
      platform::set_env("TZ", *saved_, &err);
    } else {
      platform::unset_env("TZ");
    }
    reload_zone();
  }

 private:
  static void reload_zone() {
#ifndef _WIN32
    tzset();
#endif
  }
  // TZ as it was before the test; empty means that TearDown removes the variable rather than
  // setting it.
  std::optional<std::string> saved_;
};

TEST_F(WithTimeZone, LosAngelesAcrossDaylightSaving) {
  use("America/Los_Angeles");
  struct Case {
    std::int64_t epoch;
    const char* rfc3339;
    const char* stamp;
  };
  // The pairs one second apart straddle the clock changes: 01:59:59 PST is followed by 03:00:00
  // PDT in March, and 01:59:59 PDT by 01:00:00 PST in November, where the offset alone tells the
  // repeated hour apart. 2147483648 is one past the int32 range. The 1883 row has an offset that
  // is neither PST nor PDT, hence PT.
  const std::vector<Case> cases = {
      {0, "1969-12-31T16:00:00-08:00", "1969-12-31 16:00:00 PST"},
      {1700000000, "2023-11-14T14:13:20-08:00", "2023-11-14 14:13:20 PST"},
      {1689000000, "2023-07-10T07:40:00-07:00", "2023-07-10 07:40:00 PDT"},
      {1710064799, "2024-03-10T01:59:59-08:00", "2024-03-10 01:59:59 PST"},
      {1710064800, "2024-03-10T03:00:00-07:00", "2024-03-10 03:00:00 PDT"},
      {1730624399, "2024-11-03T01:59:59-07:00", "2024-11-03 01:59:59 PDT"},
      {1730624400, "2024-11-03T01:00:00-08:00", "2024-11-03 01:00:00 PST"},
      {2147483648, "2038-01-18T19:14:08-08:00", "2038-01-18 19:14:08 PST"},
      {-2717650000, "1883-11-18T09:20:22-07:52", "1883-11-18 09:20:22 PT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_rfc3339(c.epoch), c.rfc3339) << "epoch " << c.epoch;
    EXPECT_EQ(format_local_timestamp(platform::local_time(c.epoch)), c.stamp)
        << "epoch " << c.epoch;
  }
  std::string now = local_timestamp_text();
  // Either label is right, depending on the time of year the test runs.
  EXPECT_TRUE(now.ends_with(" PST") || now.ends_with(" PDT")) << now;
}

TEST_F(WithTimeZone, UtcMatchesTheUtcTextForEveryEpoch) {
  use("UTC0");
  for (std::int64_t epoch :
       {kMin, std::int64_t{-62167219201}, std::int64_t{-1}, std::int64_t{0},
        std::int64_t{1700000000}, std::int64_t{253402300800}, kMax}) {
    std::string want = utc_rfc3339(epoch);
    // With a zero offset the two forms differ only in their suffix, so the final Z is swapped for
    // +00:00.
    want.replace(want.size() - 1, 1, "+00:00");
    EXPECT_EQ(local_rfc3339(epoch), want) << "epoch " << epoch;
  }
  EXPECT_TRUE(local_timestamp_text().ends_with(" PT"));
}

}  // namespace
}  // namespace zelk
