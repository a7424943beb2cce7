#include "zelk/closest_word.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk {
namespace {

TEST(ClosestWord, SuggestsTheCommandAMistypedWordWasMeantToBe) {
  const std::vector<std::string> commands = {
      "poll",    "send",   "pulse",  "pulses", "inbox",
      "history", "agents", "status", "stop",   "help"};
  struct Case {
    const char* word;
    const char* expected;  // nullptr: no suggestion
  };
  const Case cases[] = {
      {"sned", "send"},       // neighbours swapped
      {"sedn", "send"},       // swapped at the end
      {"semd", "send"},       // one letter wrong
      {"histroy", "history"}, // swapped in a longer word
      {"agent", "agents"},    // the one command it begins
      {"hist", "history"},    // the one command it begins
      {"inbx", "inbox"},      // one letter left out
      {"pulsse", "pulse"},    // one letter too many: first of the nearest
      {"pul", nullptr},       // begins two commands, near neither
      {"send", nullptr},      // already a command
      {"nope", nullptr},      // three edits from every command
      {"xy", nullptr},        // two letters: one edit is half of them
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const auto got = closest_word(c.word, commands);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
    }
  }
}

}  // namespace
}  // namespace zelk
