// The one UTF-8 decoder: validity, the first bad offset, the lossy form and
// the UTF-16 form agree on every kind of well-formed and ill-formed input.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace zelk {
namespace {

// Runs one table of byte strings through four UTF-8 functions and checks that their answers fit
// together. A row holds the input, the offset of its first bad sequence and both decoded forms;
// validity is derived from the offset. UTF-16 results are compared through hex, so a mismatch
// prints code units such as "20ac ".
std::string hex(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(Utf8, OneDecoderForValidityLossyTextAndUtf16) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    // Where the bad sequence starts, not where it breaks off: 2 for "ok" plus F0 9F 98. No value
    // means valid input.
    std::optional<std::size_t> first_invalid;
    std::string lossy;
    std::u16string utf16;
  };
  // A truncated but so far legal prefix yields one U+FFFD. In ED A0 80, A0 cannot follow ED, so
  // each byte yields its own. The literal "a\x80" "b" is split because \x80b would parse as one
  // escape.
  const Case cases[] = {
      {"empty", "", std::nullopt, "", u""},
      {"ASCII", "az~", std::nullopt, "az~", u"az~"},
      {"two bytes", "\xC3\xA9", std::nullopt, "\xC3\xA9", u"\u00e9"},
      {"three bytes", "\xE2\x82\xAC", std::nullopt, "\xE2\x82\xAC", u"\u20ac"},
      {"four bytes, outside the BMP", "\xF0\x9F\x98\x80", std::nullopt,
       "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt,
       "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"lone continuation byte",
       "a\x80"
       "b",
       1, "a" + fffd + "b", u"a\ufffdb"},
      {"byte never used", "\xF5", 0, fffd, u"\ufffd"},
      {"overlong two bytes", "\xC0\xAF", 0, fffd + fffd, u"\ufffd\ufffd"},
      {"overlong three bytes", "\xE0\x80\xAF", 0, fffd + fffd + fffd,
       u"\ufffd\ufffd\ufffd"},
      {"surrogate", "\xED\xA0\x80", 0, fffd + fffd + fffd,
       u"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, fffd + fffd + fffd + fffd,
       u"\ufffd\ufffd\ufffd\ufffd"},
      {"cut short at the end: one replacement", "ok\xF0\x9F\x98", 2,
       "ok" + fffd, u"ok\ufffd"},
      {"cut short before ASCII", "a\xE2\x82z", 1, "a" + fffd + "z",
       u"a\ufffdz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::utf8_valid(c.bytes), !c.first_invalid.has_value());
    EXPECT_EQ(platform::first_invalid_utf8(c.bytes), c.first_invalid);
    EXPECT_EQ(platform::utf8_lossy(c.bytes), c.lossy);
    // Starts non-empty so that overwriting instead of appending would fail.
    std::u16string utf16 = u"<";
    platform::append_utf16(&utf16, c.bytes);
    EXPECT_EQ(hex(utf16), hex(u"<" + c.utf16));
  }
}

}  // namespace
}  // namespace zelk
