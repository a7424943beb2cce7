// The command line and environment block that Windows children are started
// with, and the UTF-8 decoding beneath them and every other text check.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text_split.h"
#include "platform/utf8.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;
namespace fs = std::filesystem;
using EnvVars = std::vector<std::pair<std::string, std::string>>;

using test::u8path;

// UTF-16 text with every unit outside printable ASCII as \uXXXX, so failures
// show NULs and surrogates.
std::string show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // A backslash, the letter u, four hex digits and the closing NUL take seven bytes. A
      // char16_t is at most 0xFFFF, so there are never more than four digits.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// ---- Command line and environment block -----------------------------------

TEST(CommandLine, QuotesEveryPartWithoutEscaping) {
  // The same path is spelled once in UTF-8 and once in UTF-16, so the test also covers the
  // conversion: the bytes C3 A4 must come out as the single unit U+00E4.
  const std::string exe_text = kWindows
                                   ? "C:\\Program Files\\dr\xc3\xa4v\\zelk.exe"
                                   : "/opt/dr\xc3\xa4v dir/zelk";
  const std::u16string exe = kWindows
                                 ? u"C:\\Program Files\\dr\u00e4v\\zelk.exe"
                                 : u"/opt/dr\u00e4v dir/zelk";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::u16string expected;
  };
  const Case cases[] = {
      {"no arguments", {}, u"\"" + exe + u"\"" + std::u16string(1, u'\0')},
      {"two words",
       {"a", "b"},
       u"\"" + exe + u"\" \"a\" \"b\"" + std::u16string(1, u'\0')},
      {"empty argument",
       {""},
       u"\"" + exe + u"\" \"\"" + std::u16string(1, u'\0')},
      {"space and trailing backslash kept as they are",
       {"a b\\"},
       u"\"" + exe + u"\" \"a b\\\"" + std::u16string(1, u'\0')},
      {"non-ASCII and a character outside the BMP",
       {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
       u"\"" + exe + u"\" \"\u00fc\u20ac\U0001F600\"" +
           std::u16string(1, u'\0')},
      {"hand-off arguments",
       {"poll", "a", "listen", "--live"},
       u"\"" + exe + u"\" \"poll\" \"a\" \"listen\" \"--live\"" +
           std::u16string(1, u'\0')},
      {"hand-off arguments of an id that begins with -",
       {"poll", "--live", "--", "-x", "listen"},
       u"\"" + exe + u"\" \"poll\" \"--live\" \"--\" \"-x\" \"listen\"" +
           std::u16string(1, u'\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::build_command_line(u8path(exe_text), c.args);
    EXPECT_EQ(show(got), show(c.expected));
    // Calling back() on an empty string is undefined, so an empty result has to end the test here.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), u'\0');
  }
}

// Every other child's command line: quoted only where needed, and split
// back into exactly its arguments by the C runtime's rules.
TEST(ArgvCommandLine, QuotesWhereNeededAndSplitsBackExactly) {
  struct Case {
    std::vector<std::string> args;
    std::u16string expected;  // after the quoted program and a space
  };
  const Case cases[] = {
      {{"plain", "--flag"}, u"plain --flag"},
      {{""}, u"\"\""},
      {{"two words", "tab\there"}, u"\"two words\" \"tab\there\""},
      {{"quote\"inside"}, u"\"quote\\\"inside\""},
      {{"back\\slash", "trail\\"}, u"back\\slash trail\\"},
      {{"trail\\ space\\"}, u"\"trail\\ space\\\\\""},
      {{"a\\\"b"}, u"\"a\\\\\\\"b\""},
      {{"\xc3\xa4\xe2\x82\xac"}, u"\u00e4\u20ac"},
  };
  const std::string exe_text = kWindows ? "C:\\Program Files\\zelk.exe"
                                        : "/opt/z dir/zelk";
  const std::u16string exe = kWindows ? u"C:\\Program Files\\zelk.exe"
                                      : u"/opt/z dir/zelk";
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.expected));
    const auto got = platform::argv_command_line(u8path(exe_text), c.args);
    // Unlike the result of build_command_line, this text is expected without a NUL at its end.
    EXPECT_EQ(show(got), show(u"\"" + exe + u"\" " + c.expected));
    // The round trip for the ASCII ones (the splitter reads UTF-8).
    if (!std::all_of(got.begin(), got.end(),
                     [](char16_t unit) { return unit < 0x80; }))
      continue;
    // Each unit is below 0x80 at this point, so narrowing it to char loses nothing and the result
    // is valid UTF-8.
    const std::string line(got.begin(), got.end());
    std::vector<std::string> want{exe_text};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(platform::split_command_line(line), want);
  }
}

// No variables means nullopt, which a caller can tell apart from a block that holds nothing but
// NULs.
TEST(EnvironmentBlock, EmptyListGivesNoBlock) {
  EXPECT_FALSE(platform::build_environment_block({}).has_value());
}

TEST(EnvironmentBlock, KeepsTheCallersOrderAndEndsWithTwoNuls) {
  struct Case {
    const char* name;
    EnvVars vars;
    std::u16string expected;
  };
  const std::u16string nul(1, u'\0');
  // One NUL ends each variable and one more ends the block, so a lone A=1 is followed by two. The
  // names b, A and a come out in the order given, and A and a both stay although they differ only
  // in case.
  const Case cases[] = {
      {"one variable", {{"A", "1"}}, u"A=1" + nul + nul},
      {"not sorted",
       {{"b", "2"}, {"A", "1"}, {"a", "3"}},
       u"b=2" + nul + u"A=1" + nul + u"a=3" + nul + nul},
      {"empty value and equals signs in the value",
       {{"EMPTY", ""}, {"EQ", "x=y=z"}},
       u"EMPTY=" + nul + u"EQ=x=y=z" + nul + nul},
      {"non-ASCII",
       {{"N\xc3\xa4me", "\xf0\x9f\x98\x80"}},
       u"N\u00e4me=\U0001F600" + nul + nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::build_environment_block(c.vars);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(show(*got), show(c.expected));
  }
}

}  // namespace
}  // namespace zelk
