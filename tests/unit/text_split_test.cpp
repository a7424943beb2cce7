// Splitting a Windows command line into arguments and UTF-8 output into
// whole characters (pure functions, tested on both builds), and the command
// line as a started child really reads it.
#include "platform/text_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheCRuntimeRules) {
  struct Case {
    const char* line;
    Args expected;
  };
  const Case cases[] = {
      {"", {""}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"  prog  ", {"", "prog"}},  // a leading blank ends an empty program name
      {"prog \t a\t\tb  ", {"prog", "a", "b"}},
      // The program name: quotes anywhere drop out, backslashes are plain.
      {"\"C:\\Program Files\\zelk.exe\" poll",
       {"C:\\Program Files\\zelk.exe", "poll"}},
      {"C:\\dir\\\"a b\"\\x.exe y", {"C:\\dir\\a b\\x.exe", "y"}},
      {"\"a\"b c", {"ab", "c"}},
      {"\"unterminated name", {"unterminated name"}},
      // Quoted parts inside and between words.
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" \"\"", {"p", "", ""}},
      {"p \"unterminated  arg", {"p", "unterminated  arg"}},
      {"p \"tab\tinside\"", {"p", "tab\tinside"}},
      // Backslashes.
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"a\\\\\"", {"p", "a\\"}},
      {"p \"a b\\\\\" c", {"p", "a b\\", "c"}},
      {"p trailing\\\\", {"p", "trailing\\\\"}},
      {"p \\\"", {"p", "\""}},
      // "" inside a quoted part is one quote and the part goes on.
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"a\"\"b c\" d", {"p", "a\"b c", "d"}},
      {"p \"\"\"\"", {"p", "\""}},
      {"p \"\"\"a b\"\"\" c", {"p", "\"a b\"", "c"}},
      // Outside quotes "" opens and closes an empty part.
      {"p a\"\"b", {"p", "ab"}},
      // Non-ASCII passes through untouched.
      {"p \"dr\xc3\xa4v \xf0\x9f\x98\x80\" \xe2\x82\xac",
       {"p", "dr\xc3\xa4v \xf0\x9f\x98\x80", "\xe2\x82\xac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    EXPECT_EQ(split_command_line(c.line), c.expected);
  }
}

TEST(Utf8CompletePrefix, HoldsBackOnlyACharacterCutShort) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc\n", 4},
      {"whole two-byte", "\xc3\xa4", 2},
      {"whole three-byte", "x\xe2\x9c\x93", 4},
      {"whole four-byte", "\xf0\x9f\x98\x80", 4},
      {"two-byte lead alone", "ab\xc3", 2},
      {"three-byte lead alone", "a\xe2", 1},
      {"three-byte lead and one", "a\xe2\x9c", 1},
      {"four-byte lead alone", "a\xf0", 1},
      {"four-byte lead and one", "\xf0\x9f", 0},
      {"four-byte lead and two", "a\xf0\x9f\x98", 1},
      {"after a whole character", "\xe2\x9c\x93\xe2\x9c", 3},
      // Ill-formed endings are the converter's (U+FFFD), never held back.
      {"lone continuation", "a\x80", 2},
      {"three continuations", "\x80\x80\x80", 3},
      {"invalid lead", "a\xff", 2},
      {"overlong lead C0", "a\xc0", 2},
      {"lead above F4", "a\xf5", 2},
      {"overlong three-byte start", "a\xe0\x80", 3},
      {"surrogate start", "a\xed\xa0", 3},
      {"above U+10FFFF", "a\xf4\x90", 3},
      {"overlong four-byte start", "a\xf0\x80", 3},
      {"lead then ASCII", "\xe2\x61", 2},
      {"cut-short lead then a new lead", "\xe2\xc3", 1},
      {"three-byte lead and valid second", "a\xe0\xa0", 1},
      {"surrogate-free ED start", "a\xed\x9f", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + test::printable(c.text));
    EXPECT_EQ(utf8_complete_prefix(c.text), c.expected);
  }
}

TEST(Utf8CompletePrefix, ByteByByteRebuildsTheText) {
  // Fed one byte at a time, what is released is always whole characters and
  // in the end the whole text.
  const std::string text = "a\xc3\xa4\xe2\x9c\x93\xf0\x9f\x98\x80z";
  std::string pending, released;
  for (char c : text) {
    pending += c;
    const std::size_t n = utf8_complete_prefix(pending);
    released += pending.substr(0, n);
    pending.erase(0, n);
    EXPECT_LE(pending.size(), 3u);
  }
  EXPECT_EQ(pending, "");
  EXPECT_EQ(released, text);
}

// Writes each argument it was given, one per line.
ZELK_TEST_CHILD(echo_args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]\n";
  return write_standard_output(text, nullptr) ? 0 : 3;
}

TEST(CommandLine, AStartedChildReadsItsArgumentsBack) {
  // The platform's spawn quotes each argument; the child splits its own
  // command line again (on Windows with split_command_line).
  const Args args = {
      "plain",       "two words",     "",
      "tab\there",   "quote\"inside", "\"",
      "back\\slash", "trail\\",       "trail\\\\",
      "\\\"",        "a\\\\\"b",      "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"};
  test::TempDir dir;
  SpawnOptions options;
  options.stdout_file = dir.path() / "out.txt";
  auto child = test::spawn_child("echo_args", args, options);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait_for(60s), 0);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(test::read_text(options.stdout_file), expected);
}

}  // namespace
}  // namespace zelk::platform
