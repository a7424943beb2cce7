// The operator commands' text pieces: spans, due and age texts, one-line
// and shortened messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/operator_text.h"

namespace zelk {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude of this value is one more than kMax, so it cannot be negated within 64 bits.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SpanText, AtMostTwoUnits) {
  // The sign is ignored and smaller units are cut off, not rounded: 86399 is 23h 59m 59s and shows
  // as 23h 59m. A zero second unit is still printed, as in 1m 0s.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},
      {3, "3s"},
      {59, "59s"},
      {60, "1m 0s"},
      {250, "4m 10s"},
      {3599, "59m 59s"},
      {3600, "1h 0m"},
      {7260, "2h 1m"},
      {86399, "23h 59m"},
      {86400, "1d 0h"},
      {97200, "1d 3h"},
      {-3, "3s"},
      {-250, "4m 10s"},
      {kMax, "106751991167300d 15h"},
      {kMin, "106751991167300d 15h"},
  };
  for (const auto& [seconds, want] : cases) {
    EXPECT_EQ(span_text(seconds), want) << seconds;
  }
}

TEST(DueText, InNowOrOverdue) {
  const std::int64_t now = 1'700'000'000;
  EXPECT_EQ(due_text(now + 250, now), "in 4m 10s");
  EXPECT_EQ(due_text(now, now), "due now");
  EXPECT_EQ(due_text(now - 3, now), "overdue 3s");
  // Far epochs neither overflow nor flip sign.
  EXPECT_EQ(due_text(kMax, now).rfind("in ", 0), 0u);
  // kMin - now lies below the 64-bit range; a wrapped difference would turn positive and read as
  // "in".
  EXPECT_EQ(due_text(kMin, now).rfind("overdue ", 0), 0u);
}

TEST(AgeText, AgoOrAheadOfTheClock) {
  // The first argument is the event and the second the clock: 402 - 100 = 302 seconds, or 5m 2s.
  EXPECT_EQ(age_text(100, 402), "5m 2s ago");
  EXPECT_EQ(age_text(100, 100), "0s ago");
  EXPECT_EQ(age_text(105, 100), "in 5s");
}

TEST(SecondsBetween, ClampsInsteadOfOverflowing) {
  // The result is the second argument minus the first, 4 - 10 = -6, so a negative value means the
  // second is earlier.
  EXPECT_EQ(seconds_between(10, 4), -6);
  EXPECT_EQ(seconds_between(kMin, kMax), kMax);
  EXPECT_EQ(seconds_between(kMax, kMin), kMin);
}

TEST(OneLine, EscapesWhatWouldBreakTheLineOrDriveTheTerminal) {
  // The NUL row passes its length, 5, since a plain literal would end at the NUL. The bytes c2 9b
  // encode the single control character U+009B, which is escaped by its code point and not byte by
  // byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "1m",
       "csi\\x9b1m"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(one_line(text), want) << test::printable(text);
  }
}

TEST(PrintableLine, EscapesBytesThatAreNotUtf8AsWellAsControls) {
  // Ill-formed input is escaped one byte at a time, so a cut sequence of two bytes gives two
  // escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xff", "\\xff"},
      {"a\xff\xfe"
       "b",
       "a\\xff\\xfeb"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},         // one ill-formed subpart
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},    // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},               // an overlong form
      {"\x1b[2J\t\xff", "\\x1b[2J\\t\\xff"},  // controls as one_line has them
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(printable_line(text), want) << test::printable(text);
  }
  // What the bodies of a listing are cut from.
  EXPECT_EQ(shortened("x\xff"
                      "yz",
                      3),
            "x\\\u2026");
}

TEST(Shortened, CutsWholeCharactersAndMarksTheCut) {
  const std::string ellipsis = "\u2026";
  // The limit counts characters, not bytes, and includes the mark: at 10, nine characters and the
  // ellipsis remain. Text that fits exactly is left whole, and a limit of 1 leaves room for the
  // mark alone.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven chars", 10, "eleven ch" + ellipsis},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9" + ellipsis},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"line\nbreak", 6, "line\\" + ellipsis},
      {"abc", 1, ellipsis},
  };
  for (const auto& [text, max, want] : cases) {
    EXPECT_EQ(shortened(text, max), want)
        << test::printable(text) << " " << max;
  }
}

}  // namespace
}  // namespace zelk
