// Black-box tests of what the real zelk executable makes of its command-line
// input: message bodies over the frame limit or read from standard input,
// a home that cannot be made, sender ids, and what the listings show of
// senders stored before those were checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nestory.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "home_fixtures.h"
#include "test_support.h"

namespace zelk::test {
namespace {

class CommandInput : public HomeCommandTest {
 protected:
  // Runs with standard input read from `file`.
  RunResult run_with_stdin_file(const std::vector<std::string>& args,
                                const fs::path& file) {
    platform::SpawnOptions o = env();
    o.stdin_file = file;
    return run_zelk(dir_.path(), args, o);
  }
  RunResult run_with_stdin(const std::vector<std::string>& args,
                           const std::string& input) {
    const fs::path in = dir_.path() / "stdin.bin";
    write_text(in, input);
    return run_with_stdin_file(args, in);
  }
  // The bodies waiting for id, as inbox --json gives them.
  std::vector<std::string> waiting_bodies(const std::string& id) {
    auto r = run({"inbox", id, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> bodies;
    const nlohmann::json doc = parsed(r);
    for (const auto& m : doc["messages"]) bodies.push_back(m["body"]);
    return bodies;
  }
};

// ---- Message bodies --------------------------------------------------------

TEST_F(CommandInput, SendRefusesABodyThatDoesNotFitInAFrame) {
  // The frame carries "__REPLY_TO__:<sender>\n", the body and a line feed.
  const std::size_t with_alice = MAX_MESSAGE_BYTES - 20;
  const std::size_t without_sender = MAX_MESSAGE_BYTES - 1;
  struct Case {
    std::string name;
    std::string from;
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"the largest body from alice", "alice", with_alice, true},
      {"one byte more from alice", "alice", with_alice + 1, false},
      {"the largest body without a sender", "", without_sender, true},
      {"one byte more without a sender", "", without_sender + 1, false},
      {"17 MB", "alice", 17'000'000, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "big" + std::to_string(n++);
    std::vector<std::string> args{"send"};
    if (!c.from.empty()) args.insert(args.end(), {"--from", c.from});
    args.insert(args.end(), {id, "-"});
    auto r = run_with_stdin(args, std::string(c.size, 'x'));
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      auto bodies = waiting_bodies(id);
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0].size(), c.size);
    } else {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.err, "zelk: message too large: more than 16 MiB\n");
      EXPECT_FALSE(exists(perch(id))) << "something was stored";
    }
  }
}

TEST_F(CommandInput, SendStopsReadingAnEndlessStandardInputAtTheLimit) {
  if (kWindows) GTEST_SKIP() << "no endless device to read from";
  auto r = run_with_stdin_file({"send", "bob", "-"}, "/dev/zero");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "zelk: message too large: more than 16 MiB\n");
  EXPECT_FALSE(exists(perch("bob")));
}

TEST_F(CommandInput, SendStoresStandardInputByteForByte) {
  // What a C runtime in text mode changes: CRLF, and 0x1A ending the input.
  const std::string body =
      "line1\r\nline2\r\nbefore\x1a"
      "after\r\n\r";
  auto r = run_with_stdin({"send", "--from", "alice", "bob", "-"}, body);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(waiting_bodies("bob"), std::vector<std::string>{body});
}

// ---- A home that cannot be made -------------------------------------------

TEST_F(CommandInput, ACommandThatCannotMakeItsDirectoriesNamesThemAnd101) {
  // A plain file stands where a directory has to be made.
  const fs::path file = dir_.path() / "a-file";
  write_text(file, "in the way");
  struct Case {
    fs::path home;     // DRAV_HOME
    std::string says;  // the stop message up to ": "
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<std::string> send{"send", "x", "hi"},
      send_to{"send", "--to", "x", "--to", "y", "hi"},
      pulse{"pulse", "x", "--in", "60", "hi"}, poll{"poll", "x"};
  const Case cases[] = {
      {file / "drav",
       "Failed to create DRAV_HOME directory " + display_path(file / "drav"),
       {send, send_to, pulse, poll}},
      // A file as the home is kept; what goes below it cannot be made.
      {file,
       "Failed to create nestory directory " + display_path(file / "nestory"),
       {send, send_to, poll}},
      {file,
       "Failed to create pulse directory " + display_path(file / "pulses"),
       {pulse}},
  };
  for (const auto& c : cases) {
    for (const auto& args : c.commands) {
      SCOPED_TRACE(display_path(c.home) + ": " + shown(args));
      auto r = run_zelk(dir_.path(), args,
                        zelk_env(c.home, dir_.path(), dir_.path(), Trace::off));
      EXPECT_EQ(r.status, 101) << r.err;
      EXPECT_TRUE(contains(r.err, c.says + ": ")) << r.err;
      EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
  }
  EXPECT_EQ(read_text(file), "in the way");
}

// ---- Sender ids -------------------------------------------------------------

TEST_F(CommandInput, SenderAndRecipientIdsMustBeUtf8) {
  if (kWindows) GTEST_SKIP() << "Windows hands arguments over as UTF-16";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"send", "--from", "\xff", "bob", "hi"},
       "zelk: invalid sender id \"\\xff\": listener id must be UTF-8 text\n"},
      {{"send", "--from", "ok\xc3", "bob", "hi"},
       "zelk: invalid sender id \"ok\\xc3\": listener id must be UTF-8 text\n"},
      {{"send", "--from", "alice", "b\xffob", "hi"},
       "zelk: invalid recipient id \"b\\xffob\": listener id must be UTF-8 "
       "text\n"},
      {{"send", "--from", "alice", "--to", "bob", "--to", "\xed\xa0\x80", "hi"},
       "zelk: invalid recipient id \"\\xed\\xa0\\x80\": listener id must be "
       "UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(shown(c.args)));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << printable(r.err);
    EXPECT_EQ(r.err, c.says) << printable(r.err);
    EXPECT_FALSE(exists(home_)) << "something was stored";
  }
}

TEST_F(CommandInput, ListingsShowASendersControlCharactersAndBadBytesEscaped) {
  // Rows stored before senders were checked.
  use_home_here();
  set_spool_connection_cache_for_testing(false);
  const std::string escape_from = "a\x1b[2Jb\tc", bad_from = "\xff\xfe!";
  ASSERT_TRUE(insert_message("bob", escape_from, "first", nestory_dir()));
  ASSERT_TRUE(insert_message("bob", bad_from, "second", nestory_dir()));
  ASSERT_TRUE(drain_messages("bob", nestory_dir()));
  ASSERT_TRUE(insert_message("bob", escape_from, "third", nestory_dir()));
  ASSERT_TRUE(insert_message("bob", bad_from, "fourth", nestory_dir()));
  set_spool_connection_cache_for_testing(true);
  const std::string escape_shown = "\ta\\x1b[2Jb\\tc\t",
                    bad_shown = "\t\\xff\\xfe!\t";
  for (const std::string command : {"inbox", "history"}) {
    SCOPED_TRACE(command);
    auto r = run({command, "bob"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\n"), 2u) << printable(r.out);
    EXPECT_TRUE(contains(r.out, escape_shown)) << printable(r.out);
    EXPECT_TRUE(contains(r.out, bad_shown)) << printable(r.out);
  }
}

}  // namespace
}  // namespace zelk::test
