// Black-box tests of the commands that give an overview (history, the busy,
// waiting and alarm columns of agents, status's first line) and of the help
// pages: each starts the real zelk executable with a private home.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "home_fixtures.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class OperatorOverview : public HomeCommandTest {
 protected:
  static std::vector<std::int64_t> ids_of(const Json& doc) {
    std::vector<std::int64_t> ids;
    for (const auto& m : doc["messages"]) ids.push_back(m["id"]);
    return ids;
  }
};

// ---- history -------------------------------------------------------------

// Sender of message i (1-based) in the seeded spool.
std::string sender_of(int i) {
  if (i % 4 == 0) return "";
  return i % 2 == 1 ? "a" : "b";
}

// A spool that an earlier version made (no table of printed messages): its
// delivered rows are the history, and stay so once a listener upgrades it.
TEST_F(OperatorOverview, HistoryListsDeliveredMessagesNewestLast) {
  // 25 delivered rows stored at 1001..1025, then one still waiting.
  fs::create_directories(perch("h"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(
                  platform::path_to_utf8(perch("h") / "spool.db").c_str(), &db),
              SQLITE_OK);
    std::string sql = std::string(kMessagesTableSql) + ";";
    for (int i = 1; i <= 25; ++i) {
      sql +=
          "INSERT INTO messages (from_id, body, created_at, delivered) "
          "VALUES ('" +
          sender_of(i) + "', 'body " + std::to_string(i) + "', " +
          std::to_string(1000 + i) + ", 1);";
    }
    sql +=
        "INSERT INTO messages (from_id, body, created_at) "
        "VALUES ('a', 'still waiting', 2000)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  auto range = [](int from, int to, int step = 1) {
    std::vector<std::int64_t> ids;
    for (int i = from; i <= to; i += step) ids.push_back(i);
    return ids;
  };
  struct Case {
    std::vector<std::string> options;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {{}, range(6, 25)},
      {{"--limit", "3"}, range(23, 25)},
      {{"--limit", "0"}, range(1, 25)},
      {{"--limit", "100"}, range(1, 25)},
      {{"--from", "a"}, range(1, 25, 2)},
      {{"--from", "a", "--limit", "2"}, {23, 25}},
      {{"--from", ""}, range(4, 24, 4)},
      {{"--from", "nobody"}, {}},
      {{"--since", "1020"}, range(20, 25)},
      {{"--since", "1020", "--from", "b", "--limit", "1"}, {22}},
      {{"--since", "99999999999"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"history", "h", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << shown(args) << r.err;
    auto doc = parsed(r);
    EXPECT_EQ(ids_of(doc), c.ids) << shown(args);
    for (const auto& m : doc["messages"]) {
      const int i = m["id"].get<int>();
      EXPECT_EQ(m["from"], sender_of(i)) << shown(args);
      EXPECT_EQ(m["body"], "body " + std::to_string(i)) << shown(args);
      EXPECT_EQ(m["created_at"], 1000 + i) << shown(args);
    }
  }

  // The members of inbox --json, with the same meaning, then when it was
  // printed and whether on arrival.
  auto history = parsed(run({"history", "h", "--json", "--limit", "1"}));
  auto inbox = parsed(run({"inbox", "h", "--json"}));
  ASSERT_EQ(history["messages"].size(), 1u);
  ASSERT_EQ(inbox["messages"].size(), 1u);
  std::vector<std::string> history_members, inbox_members;
  for (const auto& [key, _] : history["messages"][0].items()) {
    history_members.push_back(key);
  }
  for (const auto& [key, _] : inbox["messages"][0].items()) {
    inbox_members.push_back(key);
  }
  inbox_members.push_back("printed_at");
  inbox_members.push_back("direct");
  std::sort(inbox_members.begin(), inbox_members.end());
  EXPECT_EQ(history_members, inbox_members);  // Json keeps them sorted
  EXPECT_EQ(history["id"], "h");
  const auto& m = history["messages"][0];
  EXPECT_EQ(m["size"], 7);  // "body 25"
  EXPECT_EQ(m["deferred"], false);
  EXPECT_EQ(m["age_seconds"], history["now"].get<std::int64_t>() - 1025);

  auto r = run({"history", "h", "--limit", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "24\t-\t" + local_rfc3339(1024) + "\t7 B\tbody 24\n" +
                       "25\ta\t" + local_rfc3339(1025) + "\t7 B\tbody 25\n");
  r = run({"history", "h", "--from", "nobody"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "no delivered message of h matches")) << r.err;

  // Read only: the spool (and everything else) stays as it was, and the
  // waiting message stays undelivered.
  Snapshot before = snapshot(home_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"history", "h"},
        {"history", "h", "--json", "--limit", "0"},
        {"history", "h", "--from", "a", "--since", "1"}}) {
    EXPECT_EQ(run(args).status, 0) << shown(args);
    EXPECT_EQ(differences(before, snapshot(home_)), "") << shown(args);
  }
  EXPECT_EQ(parsed(run({"inbox", "h", "--json"}))["messages"].size(), 1u);

  // A listener opens it, prints the waiting one, and the history goes on
  // from the delivered rows.
  auto listener = start_listener("h");
  ASSERT_TRUE(listener->wait_for_stdout("still waiting", 20s))
      << listener->err();
  Json all;
  ASSERT_TRUE(wait_until(
      [&] {
        all = parsed(run({"history", "h", "--json", "--limit", "0"}));
        return all["messages"].size() == 26;
      },
      20s))
      << all.dump();
  for (int i = 1; i <= 25; ++i) {
    const auto& m = all["messages"][i - 1];
    EXPECT_EQ(m["from"], sender_of(i));
    EXPECT_EQ(m["body"], "body " + std::to_string(i));
    EXPECT_EQ(m["created_at"], 1000 + i);
    EXPECT_EQ(m["direct"], false);
  }
  EXPECT_EQ(all["messages"][25]["body"], "still waiting");
}

TEST_F(OperatorOverview, HistoryRefusesBadArgumentsAndReportsABrokenSpool) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"history"},
        {"history", "a/b"},
        {"history", "h", "--limit", "-1"},
        {"history", "h", "--limit", "x"},
        {"history", "h", "--since", "soon"},
        {"history", "h", "--from", "x/y"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << shown(args) << r.err;
    EXPECT_FALSE(exists(home_)) << shown(args);
  }
  fs::create_directories(perch("h"));
  write_text(perch("h") / "spool.db", "not a database at all, not at all");
  auto r = run({"history", "h"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "zelk: cannot read the history of h: ")) << r.err;
}

// ---- agents: busy, waiting, next alarm -----------------------------------

TEST_F(OperatorOverview, AgentsShowsBusyWaitingAndNextAlarmPerRow) {
  auto idle = start_listener("idle one");
  auto busy = start_listener("busy one");
  const std::int64_t now = now_secs();
  use_home_here();
  ASSERT_TRUE(schedule_pulse_checked("busy one", now + 900, "later"));
  ASSERT_TRUE(schedule_pulse_checked("busy one", now + 600, "sooner"));
  // Busy: without ".idle-ready" arriving messages wait in the spool.
  fs::remove(perch("busy one") / ".idle-ready");
  ASSERT_EQ(run({"send", "busy one", "first"}).status, 0);
  ASSERT_EQ(run({"send", "busy one", "second"}).status, 0);
  // Rows whose files cannot be read, of listeners that have ended.
  ZelkProcess ended(dir_.path(), {"--version"}, env());
  ASSERT_EQ(ended.wait(20s), 0);
  const fs::path registry = nestory() / ".registry";
  put_agent_row(registry, "broken spool", "127.0.0.1:9", ended.pid());
  fs::create_directories(perch("broken spool"));
  write_text(perch("broken spool") / "spool.db", "this is not a database file");
  put_agent_row(registry, "broken alarms", "127.0.0.1:9", ended.pid());
  write_text(pulse_file("broken alarms"), "{\"not\": \"a list\"}");

  // Each running listener shows its columns once the message is stored.
  ASSERT_TRUE(wait_until(
      [&] {
        auto doc = parsed(run({"agents", "--json"}));
        return doc["agents"].size() == 4 && doc["agents"][2]["waiting"] == 2;
      },
      20s));
  auto r = run({"agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string next = "next alarm " + local_rfc3339(now + 600) + " (in ";
  const std::vector<std::string> rows = {
      "broken alarms\t127.0.0.1:9\tpid " + std::to_string(ended.pid()) +
          "\tnot running\t-\t0 waiting\talarms unreadable: ",
      "broken spool\t127.0.0.1:9\tpid " + std::to_string(ended.pid()) +
          "\tnot running\t-\tspool unreadable: ",
      "busy one\t127.0.0.1:",
      "idle one\t127.0.0.1:",
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(contains(r.out, "\n" + row) || r.out.rfind(row, 0) == 0)
        << row << "\n"
        << r.out;
  }
  EXPECT_TRUE(contains(r.out, "\talive\tbusy\t2 waiting\t" + next)) << r.out;
  EXPECT_TRUE(contains(r.out, "\talive\tidle\t0 waiting\tno alarm\n")) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^broken spool\t.*\tno alarm$", std::regex::multiline)))
      << r.out;

  auto doc = parsed(run({"agents", "--json"}));
  ASSERT_EQ(doc["agents"].size(), 4u);
  const auto& alarms_broken = doc["agents"][0];
  EXPECT_EQ(alarms_broken["id"], "broken alarms");
  EXPECT_EQ(alarms_broken["busy"], nullptr);
  EXPECT_EQ(alarms_broken["waiting"], 0);
  EXPECT_EQ(alarms_broken["alarms"], nullptr);
  EXPECT_EQ(alarms_broken["next_alarm"], nullptr);
  EXPECT_TRUE(alarms_broken["alarm_error"].is_string());
  const auto& broken = doc["agents"][1];
  EXPECT_EQ(broken["id"], "broken spool");
  EXPECT_EQ(broken["waiting"], nullptr);
  EXPECT_TRUE(broken["spool_error"].is_string());
  EXPECT_EQ(broken["alarm_error"], nullptr);
  const auto& b = doc["agents"][2];
  EXPECT_EQ(b["id"], "busy one");
  EXPECT_EQ(b["running"], true);
  EXPECT_EQ(b["busy"], true);
  EXPECT_EQ(b["waiting"], 2);
  EXPECT_EQ(b["spool_error"], nullptr);
  EXPECT_EQ(b["alarms"], 2);
  EXPECT_EQ(b["next_alarm"], now + 600);
  const auto& i = doc["agents"][3];
  EXPECT_EQ(i["id"], "idle one");
  EXPECT_EQ(i["busy"], false);
  EXPECT_EQ(i["waiting"], 0);
  EXPECT_EQ(i["alarms"], 0);
  EXPECT_EQ(i["next_alarm"], nullptr);
}

// ---- status --------------------------------------------------------------

TEST_F(OperatorOverview, StatusSaysFirstWhetherTheListenerRuns) {
  auto p = start_listener("s1");
  auto r = run({"status", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^s1: running, pid " + std::to_string(p->pid()) +
                        " at 127\\.0\\.0\\.1:\\d+, idle\nrecord:\n"
                        "  zelk_id: s1\n")))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n  pid: " + std::to_string(p->pid()) + "\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n  state: listener\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "{\"zelk_id\"")) << r.out;
  auto doc = parsed(run({"status", "s1", "--json"}));
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["pid"], p->pid());
  EXPECT_EQ(doc["busy"], false);

  ASSERT_EQ(run({"stop", "s1"}).status, 0);
  ASSERT_EQ(p->wait(20s), 0);
  r = run({"status", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("s1: not running\nrecord:\n  zelk_id: s1\n", 0), 0u)
      << r.out;
  doc = parsed(run({"status", "s1", "--json"}));
  EXPECT_EQ(doc["running"], false);
  EXPECT_EQ(doc["pid"], nullptr);
  EXPECT_EQ(doc["busy"], nullptr);
}

// ---- help ----------------------------------------------------------------

TEST_F(OperatorOverview, HelpOfACommandIsItsHelpPage) {
  const std::vector<std::string> commands = {
      "poll",    "send",   "pulse",  "pulses", "inbox",
      "history", "agents", "status", "stop",   "help"};
  auto top = run({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  auto via_help = run({"help"});
  EXPECT_EQ(via_help.status, 0) << via_help.err;
  EXPECT_EQ(via_help.out, top.out);
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(contains(top.out, "\n  " + cmd + " ")) << top.out;
    auto page = run({cmd, "--help"});
    ASSERT_EQ(page.status, 0) << page.err;
    auto r = run({"help", cmd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, page.out);
    EXPECT_TRUE(contains(page.out, "Usage: zelk " + cmd + " ")) << page.out;
    EXPECT_TRUE(contains(page.out, "\nExit status:\n  0    ")) << page.out;
    EXPECT_TRUE(contains(page.out, "\nExample:\n  zelk ")) << page.out;
    if (cmd != "help") {
      EXPECT_TRUE(contains(page.out, "\nEnvironment:\n  DRAV_HOME "))
          << page.out;
    }
  }
  EXPECT_TRUE(contains(run({"poll", "--help"}).out, "\n  DRAV_TRACE "));
  EXPECT_TRUE(contains(run({"send", "--help"}).out,
                       "Usage: zelk send [OPTIONS] <recipient> <message>\n"));

  auto r = run({"help", "nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "zelk: unknown command 'nope' (commands: "))
      << r.err;
  EXPECT_EQ(run({"help", "send", "extra"}).status, 2);
  EXPECT_FALSE(exists(home_));
}

}  // namespace
}  // namespace zelk::test
