// Black-box tests of the help pages as a terminal shows them (80 columns,
// option values named for what they take) and of the refusals that say how
// to give what was meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace zelk::test {
namespace {

const std::vector<std::string> kCommands = {
    "poll",    "send",   "pulse",  "pulses", "inbox",
    "history", "agents", "status", "stop",   "help"};

// Characters (code points) in a line.
std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

class HelpAndHints : public BlackBoxTest {};

TEST_F(HelpAndHints, EveryHelpLineFitsEightyColumns) {
  std::vector<std::vector<std::string>> pages = {{"--help"}, {"help"}};
  for (const auto& cmd : kCommands) {
    pages.push_back({cmd, "--help"});
    pages.push_back({"help", cmd});
  }
  for (const auto& args : pages) {
    SCOPED_TRACE(shown(args));
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t start = 0, lines = 0;
    while (start < r.out.size()) {
      std::size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(start, end - start);
      EXPECT_LE(columns(line), 80u) << "[" << line << "]";
      start = end + 1;
      ++lines;
    }
    EXPECT_GT(lines, 5u);
  }
}

// The commands that zelk --help lists under "Subcommands:", in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  const auto from = help.find("\nSubcommands:\n");
  if (from == std::string::npos) return names;
  std::size_t start = help.find('\n', from + 1) + 1;
  while (start < help.size() && help[start] != '\n') {
    const std::size_t end = help.find('\n', start);
    const std::string line = help.substr(start, end - start);
    // "  <name>  <summary>"; continuation lines begin with more spaces.
    if (line.size() > 2 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    start = end + 1;
  }
  return names;
}

TEST_F(HelpAndHints, EveryListedCommandHasItsOwnPage) {
  auto top = run({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  const auto commands = listed_commands(top.out);
  for (const auto& cmd : kCommands) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), cmd), commands.end())
        << cmd << " is not listed: " << top.out;
  }
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd);
    auto page = run({cmd, "--help"});
    ASSERT_EQ(page.status, 0) << page.err;
    // What it does comes first, then its own usage lines and sections.
    EXPECT_FALSE(page.out.starts_with("Usage:") || page.out.starts_with("\n"))
        << page.out;
    EXPECT_TRUE(contains(page.out, "\n\nUsage: zelk " + cmd + " ")) << page.out;
    for (const char* section : {"\nExit status:\n", "\nExample:\n"}) {
      EXPECT_TRUE(contains(page.out, section)) << section << page.out;
    }
    auto by_help = run({"help", cmd});
    EXPECT_EQ(by_help.status, 0) << by_help.err;
    EXPECT_EQ(by_help.out, page.out);
  }
}

TEST_F(HelpAndHints, OptionValuesAreNamedForWhatTheyTake) {
  struct Case {
    std::string command;
    std::string entry;  // the start of its line on the page
  };
  const Case cases[] = {
      {"pulse", "\n  --in DURATION "},
      {"pulse", "\n  --at TIME "},
      {"poll", "\n  --poll-ms MILLISECONDS "},
      {"poll", "\n  --pulse-secs SECONDS "},
      {"send", "\n  recipient ID "},
      {"send", "\n  message TEXT ..."},
      {"send", "\n  --from ID "},
      {"stop", "\n  --wait [SECONDS] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.entry.substr(1));
    auto r = run({c.command, "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.entry)) << r.out;
  }
  // No page names a value by its C++ type or shows a validator.
  for (const auto& cmd : kCommands) {
    SCOPED_TRACE(cmd);
    auto page = run({cmd, "--help"}).out;
    for (const char* word : {"UINT", "INT ", " in [", "UINT:UINT"}) {
      EXPECT_FALSE(contains(page, word)) << word << " in " << page;
    }
  }
}

TEST_F(HelpAndHints, RefusalsSayWhatWasExpected) {
  const std::string again = "Run with --help for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the whole of standard error
  };
  const Case cases[] = {
      {{"send", "bob", "--dash body"},
       "zelk: unknown option '--dash body'; to give a message that begins "
       "with \"-\", put \"--\" before it\n" +
           again},
      {{"send", "--from", "alice", "bob", "-x"},
       "zelk: unknown option '-x'; to give a message that begins with \"-\", "
       "put \"--\" before it\n" +
           again},
      {{"pulse", "bob", "--in", "60", "--check CI"},
       "zelk: unknown option '--check CI'; to give an alarm text that begins "
       "with \"-\", put \"--\" before it\n" +
           again},
      {{"stop", "bob", "--wait", "abc"},
       "zelk: --wait: a number of seconds from 0 to 86400 is expected, not "
       "\"abc\"\n" +
           again},
      {{"stop", "bob", "--wait", "86401"},
       "zelk: --wait: a number of seconds from 0 to 86400 is expected, not "
       "\"86401\"\n" +
           again},
      {{"poll", "bob", "--poll-ms", "0"},
       "zelk: --poll-ms: a number of milliseconds from 1 to 86400000 is "
       "expected, not \"0\"\n" +
           again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.says);
    EXPECT_FALSE(exists(home_)) << "created the home";
  }
  // With "--" the same texts are taken.
  auto sent = run({"send", "bob", "--", "--dash body"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  auto listed = run({"inbox", "bob"});
  EXPECT_TRUE(contains(listed.out, "\t--dash body\n")) << listed.out;
  auto pulse = run({"pulse", "bob", "--in", "60", "--", "--check CI"});
  EXPECT_EQ(pulse.status, 0) << pulse.err;
}

}  // namespace
}  // namespace zelk::test
