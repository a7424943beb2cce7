// Black-box tests of the operator commands (pulses, pulse --cancel, inbox,
// --json, send --to, agents --prune): each starts the real zelk executable
// with a private home and checks its output, exit status and files.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nestory.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "home_fixtures.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

class OperatorCommands : public HomeCommandTest {
 protected:
  // Runs every reading command and requires that not one file below the
  // home was created, removed or touched.
  void expect_reading_changes_nothing(const std::string& id) {
    Snapshot before = snapshot(home_);
    for (std::vector<std::string> args : {std::vector<std::string>{"inbox", id},
                                          {"inbox", id, "--json"},
                                          {"history", id},
                                          {"history", id, "--json"},
                                          {"pulses", id},
                                          {"pulses", id, "--json"},
                                          {"status", id},
                                          {"status", id, "--json"},
                                          {"agents"},
                                          {"agents", "--json"}}) {
      auto r = run(args);
      EXPECT_EQ(r.status, 0) << shown(args) << r.err;
      EXPECT_EQ(differences(before, snapshot(home_)), "") << shown(args);
    }
  }
  // Scheduled from this process (zelk pulse itself is tested elsewhere):
  // starting a process per alarm is slow under wine.
  void schedule(const std::string& id, std::int64_t epoch,
                const std::string& message) {
    use_home_here();
    ASSERT_TRUE(schedule_pulse_checked(id, epoch, message));
  }
};

// ---- Reading commands change nothing -------------------------------------

TEST_F(OperatorCommands, ReadingCommandsOnAFreshHomeCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  };
  const std::vector<Case> cases = {
      {{"agents"}, 0, "no listener is registered"},
      {{"agents", "--json"}, 0, "no listener is registered"},
      {{"agents", "--prune"}, 0, "no listener is registered"},
      {{"pulses", "q"}, 0, "no pending alarms for q"},
      {{"inbox", "q"}, 0, "no messages wait for q"},
      {{"history", "q"}, 0, "no message has been delivered to q"},
      {{"status", "q"}, 1, "no listener has run as q"},
      {{"status", "q", "--json"}, 1, "no listener has run as q"},
      {{"pulse", "--cancel", "q", "--all"}, 1, "nothing removed"},
      {{"pulse", "--cancel", "q", "1"}, 1, "no alarm #1 for q"},
      {{"pulse", "--cancel", "q", "--match", "x"}, 1, "nothing removed"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << shown(c.args) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << shown(c.args) << r.err;
    EXPECT_FALSE(exists(home_)) << shown(c.args) << "created the home";
  }
  auto r = run({"pulses", "q", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parsed(r)["alarms"], Json::array());
  r = run({"inbox", "q", "--json"});
  EXPECT_EQ(parsed(r)["messages"], Json::array());
  r = run({"history", "q", "--json"});
  EXPECT_EQ(parsed(r)["messages"], Json::array());
  r = run({"agents", "--json"});
  EXPECT_EQ(parsed(r), Json::parse(R"({"agents":[],"pruned":[]})"));
  EXPECT_FALSE(exists(home_));
}

// A connection held open from this process, as a running writer holds it:
// while it is open the database keeps its -wal and -shm.
class HeldOpen {
 public:
  explicit HeldOpen(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(platform::path_to_utf8(path).c_str(), &db_),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  ~HeldOpen() { sqlite3_close(db_); }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(OperatorCommands, ReadingASpoolWithItsLogChangesNothing) {
  ASSERT_EQ(run({"send", "busy", "--from", "a", "one"}).status, 0);
  ASSERT_EQ(run({"send", "busy", "--from", "b", "two"}).status, 0);
  schedule("busy", now_secs() + 600, "later");
  HeldOpen writer(perch("busy") / "spool.db");
  ASSERT_TRUE(exists(perch("busy") / "spool.db-wal"));
  ASSERT_TRUE(exists(perch("busy") / "spool.db-shm"));
  expect_reading_changes_nothing("busy");

  auto r = run({"inbox", "busy", "--json"});
  ASSERT_EQ(parsed(r)["messages"].size(), 2u) << r.out;
}

TEST_F(OperatorCommands, ReadingASpoolWithoutLogCreatesNoLog) {
  // Written and closed in this process: the last close folds the log into
  // the database and removes it, as a listener that ended cleanly leaves it.
  use_home_here();
  set_spool_connection_cache_for_testing(false);
  ASSERT_TRUE(insert_message("closed", "peer", "kept", nestory_dir()));
  ASSERT_TRUE(register_agent("closed", "127.0.0.1:9", nestory_dir()));
  set_spool_connection_cache_for_testing(true);
  ASSERT_FALSE(exists(perch("closed") / "spool.db-wal"));
  ASSERT_FALSE(exists(perch("closed") / "spool.db-shm"));
  expect_reading_changes_nothing("closed");

  auto r = run({"inbox", "closed", "--json"});
  auto doc = parsed(r);
  ASSERT_EQ(doc["messages"].size(), 1u) << r.out;
  EXPECT_EQ(doc["messages"][0]["body"], "kept");
}

// ---- pulses and pulse --cancel -------------------------------------------

TEST_F(OperatorCommands, PulsesListsInDueOrderWithRelativeTimes) {
  const std::int64_t now = now_secs();
  schedule("p", now + 250, "second");
  schedule("p", now - 30, "first\nline two");
  schedule("p", now + 7200, "third");
  schedule("p", now + 250, "tie after second");

  auto r = run({"pulses", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  struct Want {
    std::int64_t epoch;
    std::string message;
  };
  const Want want[] = {
      {now - 30, "first\\nline two"},
      {now + 250, "second"},
      {now + 250, "tie after second"},
      {now + 7200, "third"},
  };
  // The listing ran at some moment after now: each relative text must match
  // its due time seen from a moment in the next minute.
  const std::regex form(
      R"((\d+)\t([^\t]+)\t(in|overdue) ((\d+)h)? ?((\d+)m)? ?((\d+)s)?\t(.*))");
  for (std::size_t i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    EXPECT_EQ(m[1], std::to_string(i + 1)) << lines[i];
    EXPECT_EQ(m[2], local_rfc3339(want[i].epoch)) << lines[i];
    EXPECT_EQ(m[10], want[i].message) << lines[i];
    auto number = [&](int group) {
      return m[group].matched ? std::stoll(m[group]) : 0;
    };
    std::int64_t shown = number(5) * 3600 + number(7) * 60 + number(9);
    std::int64_t ahead = m[3] == "in" ? shown : -shown;
    std::int64_t slack = (want[i].epoch - now) - ahead;  // seconds gone by
    EXPECT_GE(slack, want[i].epoch - now > 3600 ? -60 : 0) << lines[i];
    EXPECT_LE(slack, 60) << lines[i];
  }

  r = run({"pulses", "p", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parsed(r);
  EXPECT_EQ(doc["id"], "p");
  const std::int64_t listed_now = doc["now"];
  ASSERT_EQ(doc["alarms"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = doc["alarms"][i];
    EXPECT_EQ(a["index"], i + 1);
    EXPECT_EQ(a["epoch"], want[i].epoch);
    EXPECT_EQ(a["due"], local_rfc3339(want[i].epoch));
    EXPECT_EQ(a["in_seconds"], want[i].epoch - listed_now);
  }
  EXPECT_EQ(doc["alarms"][0]["message"], "first\nline two");  // whole
}

TEST_F(OperatorCommands, CancelRemovesWhatItSelectsAndKeepsTheRest) {
  const std::int64_t now = now_secs();
  struct Case {
    std::string name;
    std::vector<std::string> selector;
    int status;
    std::vector<std::string> removed;  // in due order
    std::vector<std::string> kept;     // in file order
  };
  const std::vector<Case> cases = {
      {"one index", {"2"}, 0, {"b-lunch"}, {"c-tea", "a-wake"}},
      {"two indices", {"3", "1"}, 0, {"a-wake", "c-tea"}, {"b-lunch"}},
      {"index past the end", {"4"}, 1, {}, {"c-tea", "b-lunch", "a-wake"}},
      {"some indices there", {"2", "9"}, 0, {"b-lunch"}, {"c-tea", "a-wake"}},
      {"match", {"--match", "a-"}, 0, {"a-wake"}, {"c-tea", "b-lunch"}},
      {"match several",
       {"--match", "-"},
       0,
       {"a-wake", "b-lunch", "c-tea"},
       {}},
      {"match nothing",
       {"--match", "zz"},
       1,
       {},
       {"c-tea", "b-lunch", "a-wake"}},
      {"all", {"--all"}, 0, {"a-wake", "b-lunch", "c-tea"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "c" + std::to_string(&c - cases.data());
    schedule(id, now + 300, "c-tea");
    schedule(id, now + 200, "b-lunch");
    schedule(id, now + 100, "a-wake");

    std::vector<std::string> args{"pulse", "--cancel", id};
    args.insert(args.end(), c.selector.begin(), c.selector.end());
    auto r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string expected_out;
    for (const auto& m : c.removed) {
      std::int64_t epoch = m == "a-wake"    ? now + 100
                           : m == "b-lunch" ? now + 200
                                            : now + 300;
      std::string index = m == "a-wake" ? "1" : m == "b-lunch" ? "2" : "3";
      expected_out +=
          "removed\t" + index + "\t" + local_rfc3339(epoch) + "\t" + m + "\n";
    }
    EXPECT_EQ(r.out, expected_out);
    if (c.removed.empty()) {
      EXPECT_TRUE(contains(r.err, "nothing removed")) << r.err;
    }

    // The rest stays as scheduled, "purpose" included.
    Json file = Json::parse(read_text(pulse_file(id)));
    ASSERT_EQ(file.size(), c.kept.size()) << file.dump();
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(file[i]["message"], c.kept[i]);
      EXPECT_EQ(file[i]["purpose"], c.kept[i]);
    }
  }
}

TEST_F(OperatorCommands, CancelUsageErrorsChangeNothing) {
  schedule("u", now_secs() + 100, "stay");
  const std::string before = read_text(pulse_file("u"));
  const std::vector<std::vector<std::string>> cases = {
      {"pulse", "--cancel", "u"},
      {"pulse", "--cancel", "u", "0"},
      {"pulse", "--cancel", "u", "x"},
      {"pulse", "--cancel", "u", "-1"},
      {"pulse", "--cancel", "u", "1", "--all"},
      {"pulse", "--cancel", "u", "--all", "--match", "s"},
      {"pulse", "--cancel", "u", "--match", ""},
      {"pulse", "u", "--all"},
      {"pulse", "u", "--match", "stay"},
      {"pulse", "--cancel", "u", "--in", "5", "1"},
      {"pulse", "--cancel", "u/v", "--all"},
      {"pulses"},
      {"pulses", "a:b"},
      {"inbox", ""},
      {"pulse", "u", "--in", "5", "two", "texts"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << shown(args) << r.err;
    EXPECT_EQ(r.out, "") << shown(args);
    EXPECT_EQ(read_text(pulse_file("u")), before) << shown(args);
  }
}

// ---- inbox ---------------------------------------------------------------

TEST_F(OperatorCommands, AnAnswerThatCannotBeWrittenIsAFailure) {
#ifndef __linux__
  GTEST_SKIP() << "writes to /dev/full";
#else
  ASSERT_EQ(run({"send", "full", "--from", "alice", "hello"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inbox", "full"},
        std::vector<std::string>{"inbox", "full", "--json"}}) {
    SCOPED_TRACE(args.back());
    auto options = env();
    options.stdout_file = "/dev/full";
    options.stderr_file = dir_.path() / "full.err";
    std::string err;
    auto child = platform::spawn(zelk_exe(), args, options, &err);
    ASSERT_TRUE(child) << err;
    auto status = child->wait_for(kStartLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(read_text(options.stderr_file)
                  .find("zelk: Failed to write to standard output: " +
                        std::string(std::strerror(ENOSPC))),
              std::string::npos)
        << read_text(options.stderr_file);
  }
#endif
}

TEST_F(OperatorCommands, InboxShowsWaitingMessagesWithoutDeliveringThem) {
  const std::string long_body(300, 'x');
  ASSERT_EQ(run({"send", "in", "--from", "alice", "hello\nthere"}).status, 0);
  ASSERT_EQ(run({"send", "in", long_body}).status, 0);

  auto r = run({"inbox", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::regex form(
      "1\talice\t\\d+s ago\t11 B\thello\\\\nthere\n"
      "2\t-\t\\d+s ago\t300 B\tx{300}\n");
  EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;

  r = run({"inbox", "in", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parsed(r);
  EXPECT_EQ(doc["id"], "in");
  ASSERT_EQ(doc["messages"].size(), 2u);
  const auto& first = doc["messages"][0];
  EXPECT_EQ(first["from"], "alice");
  EXPECT_EQ(first["body"], "hello\nthere");
  EXPECT_EQ(first["size"], 11);
  EXPECT_EQ(first["deferred"], false);
  EXPECT_EQ(first["age_seconds"], doc["now"].get<std::int64_t>() -
                                      first["created_at"].get<std::int64_t>());
  EXPECT_EQ(doc["messages"][1]["body"], long_body);
  EXPECT_EQ(doc["messages"][1]["from"], "");

  // Still undelivered: a listener that starts now gets both.
  auto p = run({"poll", "in", "--deliver-once"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(contains(p.out, "hello<br>there")) << p.out;
  EXPECT_TRUE(contains(p.out, long_body)) << p.out;
  r = run({"inbox", "in", "--json"});
  EXPECT_EQ(parsed(r)["messages"], Json::array());
}

// ---- send --to -----------------------------------------------------------

TEST_F(OperatorCommands, SendToSeveralRecipientsReportsEachOne) {
  auto live = start_listener("live one");
  fs::create_directories(nestory());
  write_text(perch("broken"), "a file where the perch should be");

  auto r = run({"send", "--from", "me", "--to", "live one", "--to", "a,b",
                "--to", "broken", "hi all"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "zelk: delivered to live one directly\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "zelk: queued in a,b's spool")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "zelk: message to broken was neither delivered "
                       "nor queued"))
      << r.err;
  EXPECT_TRUE(live->wait_for_stdout(
      "<EVENT type=\"msg\" from=\"me\">hi all</EVENT>\n", kLimit));

  r = run({"send", "--to", "a,b", "--to", "live one", "again"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(live->wait_for_stdout(">again</EVENT>\n", kLimit));
  r = run({"inbox", "a,b", "--json"});
  auto doc = parsed(r);
  ASSERT_EQ(doc["messages"].size(), 2u) << r.out;
  EXPECT_EQ(doc["messages"][0]["body"], "hi all");
  EXPECT_EQ(doc["messages"][1]["body"], "again");
}

TEST_F(OperatorCommands, SendUsageErrorsSendNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"send", "--to", "a"},
      {"send", "--to", "a", "one", "two"},
      {"send", "--to", "a", "--to", "b/c", "hi"},
      {"send", "only-recipient"},
      {"send", "a", "b", "c"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << shown(args) << r.err;
    EXPECT_FALSE(exists(home_)) << shown(args) << "sent something";
  }
}

// ---- agents --------------------------------------------------------------

TEST_F(OperatorCommands, AgentsMarksGoneProcessesAndPrunesOnlyDeadAddresses) {
  auto live = start_listener("alive");
  // A process id that has certainly ended.
  ZelkProcess ended(dir_.path(), {"--version"}, env());
  ASSERT_EQ(ended.wait(kLimit), 0);
  const std::int64_t gone_pid = ended.pid();
  // A port that refuses (bound, then closed) and one that still accepts.
  std::string err;
  std::string refusing;
  {
    auto closed = platform::tcp_listen_loopback(1, &err);
    ASSERT_TRUE(closed) << err;
    refusing = *closed->local_address(&err);
  }
  auto answering_socket = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(answering_socket) << err;
  const std::string answering = *answering_socket->local_address(&err);
  const fs::path registry = nestory() / ".registry";
  put_agent_row(registry, "dead", refusing, gone_pid);
  put_agent_row(registry, "dead but served", answering, gone_pid);
  put_agent_row(registry, "dead by name", "localhost:9", gone_pid);

  auto r = run({"agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^alive\t127\\.0\\.0\\.1:\\d+\tpid " +
                            std::to_string(live->pid()) + "\talive\t",
                        std::regex::multiline)))
      << r.out;
  for (const std::string& row :
       {"dead\t" + refusing, "dead but served\t" + answering,
        std::string("dead by name\tlocalhost:9")}) {
    EXPECT_TRUE(contains(r.out, row + "\tpid " + std::to_string(gone_pid) +
                                    "\tnot running\t-\t"))
        << r.out;
  }

  auto doc = parsed(run({"agents", "--json"}));
  ASSERT_EQ(doc["agents"].size(), 4u);
  EXPECT_EQ(doc["agents"][0]["id"], "alive");
  EXPECT_EQ(doc["agents"][0]["running"], true);
  EXPECT_EQ(doc["agents"][0]["pid"], live->pid());
  EXPECT_EQ(doc["agents"][1]["id"], "dead");
  EXPECT_EQ(doc["agents"][1]["running"], false);
  EXPECT_EQ(doc["agents"][1]["address"], refusing);
  EXPECT_EQ(doc["agents"][1]["started"], "then");
  EXPECT_EQ(doc["pruned"], Json::array());

  r = run({"agents", "--prune", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  doc = parsed(r);
  ASSERT_EQ(doc["pruned"].size(), 1u) << r.out;
  EXPECT_EQ(doc["pruned"][0]["id"], "dead");
  std::vector<std::string> listed;
  for (const auto& a : doc["agents"]) listed.push_back(a["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"alive", "dead but served",
                                              "dead by name"}));
  EXPECT_TRUE(contains(r.err, "pruned dead (pid")) << r.err;
  EXPECT_TRUE(contains(r.err, "kept dead but served")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "kept dead by name: localhost:9 is not a "
                       "loopback address"))
      << r.err;

  use_home_here();
  EXPECT_FALSE(lookup_agent_address("dead", nestory()));
  EXPECT_EQ(lookup_agent_address("dead but served", nestory()), answering);
  EXPECT_TRUE(lookup_agent_address("alive", nestory()));
  // Nothing left to prune: a second run removes nothing.
  r = run({"agents", "--prune"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "pruned")) << r.err;
}

// ---- status --------------------------------------------------------------

TEST_F(OperatorCommands, StatusJsonDescribesARunningListener) {
  auto p = start_listener("s1");
  schedule("s1", now_secs() + 500, "soon");
  auto r = run({"status", "s1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parsed(r);
  EXPECT_EQ(doc["id"], "s1");
  EXPECT_EQ(doc["record"]["zelk_id"], "s1");
  EXPECT_EQ(doc["record"]["pid"], p->pid());
  EXPECT_EQ(doc["markers"]["ready"], true);
  EXPECT_EQ(doc["markers"]["idle_ready"], true);
  EXPECT_EQ(doc["markers"]["stop"], false);
  EXPECT_EQ(doc["pending_messages"], 0);
  EXPECT_EQ(doc["alarms"], 1);
  EXPECT_TRUE(doc["next_alarm"].is_number_integer());
  // The markers' members in the order scripts see them.
  const auto ordered = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_TRUE(ordered.contains("markers")) << r.out;
  std::vector<std::string> members;
  for (const auto& item : ordered["markers"].items()) {
    members.push_back(item.key());
  }
  EXPECT_EQ(members, (std::vector<std::string>{"ready", "idle_ready",
                                               "has_messages", "stop"}));

  r = run({"status", "s1"});
  // The text names the marker files themselves.
  EXPECT_TRUE(contains(r.out, "\nmarkers: ready .idle-ready")) << r.out;
  EXPECT_TRUE(contains(r.out, "pending messages: 0\nalarms: 1, next at "))
      << r.out;
}

TEST_F(OperatorCommands, HelpOfTheNewCommands) {
  for (std::string cmd : {"pulses", "inbox", "agents", "pulse", "send"}) {
    auto r = run({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_TRUE(contains(r.out, "Usage")) << cmd << ": " << r.out;
  }
  EXPECT_TRUE(contains(run({"pulse", "--help"}).out, "--cancel"));
  EXPECT_TRUE(contains(run({"send", "--help"}).out, "--to"));
}

}  // namespace
}  // namespace zelk::test
