// Black-box tests of zelk history as it meets a running listener: every
// message printed to the agent is listed in the order printed (on arrival,
// out of the spool, fired alarms), within the retention bound, and --follow
// prints each one as it comes, across restarts, reading only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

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

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

class History : public HomeCommandTest {
 protected:
  void send(const std::string& from, const std::string& to,
            const std::string& body) {
    auto r = run({"send", "--from", from, to, body});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Json history_json(const std::string& id,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"history", id, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return parsed(r);
  }
  // The history once it holds n messages: it is written just after the
  // lines are printed (until then the spool's delivered rows stand in).
  Json history_of(const std::string& id, std::size_t n,
                  const std::vector<std::string>& extra = {}) {
    Json doc;
    EXPECT_TRUE(wait_until(
        [&] {
          if (!exists(perch(id) / "history.db")) return false;
          doc = history_json(id, extra);
          return doc["messages"].size() >= n;
        },
        kLimit))
        << doc.dump();
    return doc;
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos;
         nl = text.find('\n', start)) {
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  static std::vector<std::string> members(const Json& messages,
                                          const char* name) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m[name].dump());
    return out;
  }
};

TEST_F(History, AMessagePrintedOnArrivalIsListedWithSenderTimeAndSize) {
  auto bob = start_listener("bob");
  const std::int64_t t0 = now_secs();
  send("alice", "bob", "hi");
  ASSERT_TRUE(
      bob->wait_for_stdout("<EVENT type=\"msg\" from=\"alice\">hi"
                           "</EVENT>\n",
                           kLimit))
      << bob->err();
  const std::int64_t t1 = now_secs();

  Json doc = history_of("bob", 1);
  ASSERT_EQ(doc["messages"].size(), 1u) << doc.dump();
  const Json& m = doc["messages"][0];
  EXPECT_EQ(m["from"], "alice");
  EXPECT_EQ(m["body"], "hi");
  EXPECT_EQ(m["size"], 2);
  EXPECT_EQ(m["direct"], true);
  const std::int64_t printed = m["printed_at"];
  EXPECT_GE(printed, t0);
  EXPECT_LE(printed, t1);

  auto r = run({"history", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, m["id"].dump() + "\talice\t" + local_rfc3339(printed) +
                       "\t2 B\thi\n");
}

TEST_F(History, ListsQueuedDirectAndAlarmMessagesInTheOrderPrinted) {
  send("pre", "bob", "queued before the start");  // no listener yet
  auto bob = start_listener("bob");
  ASSERT_TRUE(bob->wait_for_stdout("queued before the start", kLimit));
  send("alice", "bob", "direct one");
  ASSERT_TRUE(bob->wait_for_stdout("direct one", kLimit)) << bob->err();

  // Busy: the next two wait in the spool, then come out together.
  fs::remove(perch("bob") / ".idle-ready");
  send("carol", "bob", "while busy");
  use_home_here();
  ASSERT_TRUE(schedule_pulse_checked("bob", now_secs() - 1, "stand-up"));
  ASSERT_TRUE(wait_until(
      [&] {
        auto rows = read_inbox("bob", nestory_dir(), now_secs());
        return rows && rows->size() == 2;
      },
      kLimit))
      << bob->err();
  write_text(perch("bob") / ".idle-ready", "");
  ASSERT_TRUE(bob->wait_for_stdout("stand-up</EVENT>", kLimit)) << bob->err();
  send("dave", "bob", "direct two");
  ASSERT_TRUE(bob->wait_for_stdout("direct two", kLimit)) << bob->err();

  const std::vector<std::string> texts = {"queued before the start",
                                          "direct one", "while busy",
                                          "stand-up", "direct two"};
  const std::string out = bob->out();
  for (std::size_t i = 1; i < texts.size(); ++i) {
    EXPECT_LT(out.find(texts[i - 1]), out.find(texts[i])) << out;
  }
  Json messages = history_of("bob", texts.size())["messages"];
  ASSERT_EQ(messages.size(), texts.size()) << messages.dump();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string body = messages[i]["body"];
    EXPECT_TRUE(contains(body, texts[i])) << i << ": " << body;
  }
  EXPECT_TRUE(messages[3]["body"].get<std::string>().starts_with(
      "TIMED PULSE (target="));
  EXPECT_EQ(members(messages, "from"),
            (std::vector<std::string>{"\"pre\"", "\"alice\"", "\"carol\"",
                                      "\"bob\"", "\"dave\""}));
  EXPECT_EQ(
      members(messages, "direct"),
      (std::vector<std::string>{"false", "true", "false", "false", "true"}));
  std::int64_t last_id = 0, last_printed = 0;
  for (const auto& m : messages) {
    EXPECT_GT(m["id"].get<std::int64_t>(), last_id);
    EXPECT_GE(m["printed_at"].get<std::int64_t>(), last_printed);
    last_id = m["id"];
    last_printed = m["printed_at"];
  }
}

TEST_F(History, KeepsTheNewestThousandMessages) {
  use_home_here();
  for (int i = 1; i <= 1005; ++i) {
    ASSERT_TRUE(
        insert_message("bob", "s", "m" + std::to_string(i), nestory_dir()));
  }
  set_spool_connection_cache_for_testing(false);  // closes this one's
  auto bob = start_listener("bob");
  ASSERT_TRUE(bob->wait_for_stdout(">m1005</EVENT>", kLimit)) << bob->err();
  ASSERT_TRUE(
      wait_until([&] { return exists(perch("bob") / "history.db"); }, kLimit));
  Json doc;
  ASSERT_TRUE(wait_until(
      [&] {
        doc = history_json("bob", {"--limit", "0"});
        return !doc["messages"].empty() &&
               doc["messages"].back()["body"] == "m1005";
      },
      kLimit));
  ASSERT_EQ(doc["messages"].size(), 1000u);
  EXPECT_EQ(doc["messages"][0]["body"], "m6");
  EXPECT_EQ(history_json("bob")["messages"].size(), 20u);  // the default
}

TEST_F(History, FollowPrintsEachMessageAcrossRestartsAndCreatesNothing) {
  auto follower = start({"history", "bob", "--follow"});
  // Reading only: a home where nothing exists stays so.
  EXPECT_FALSE(wait_until([&] { return exists(home_); }, 1500ms));
  EXPECT_FALSE(follower->wait(0ms)) << follower->err();

  auto bob = start_listener("bob");
  send("alice", "bob", "one");
  ASSERT_TRUE(follower->wait_for_stdout("\talice\t", kLimit))
      << follower->err();
  auto json_follower =
      start({"history", "bob", "--follow", "--json", "--limit", "1"});
  ASSERT_TRUE(json_follower->wait_for_stdout("\"one\"", kLimit))
      << json_follower->err();

  // Stopped: the next one waits in the spool for the listener's next start.
  ASSERT_EQ(run({"stop", "bob", "--wait"}).status, 0);
  ASSERT_EQ(bob->wait(kLimit), 0);
  send("bea", "bob", "two");
  bob = start_listener("bob");
  ASSERT_TRUE(bob->wait_for_stdout("two", kLimit)) << bob->err();
  send("cid", "bob", "three");
  ASSERT_TRUE(follower->wait_for_stdout("\tthree\n", kLimit))
      << follower->out() << follower->err();
  ASSERT_TRUE(json_follower->wait_for_stdout("\"three\"", kLimit))
      << json_follower->out();

  // The time column and "printed_at" aside: a message that went through
  // the spool before the first history write shows its stored time until
  // that write.
  Json doc = history_json("bob");
  ASSERT_EQ(doc["messages"].size(), 3u);
  std::vector<std::string> want;
  for (const auto& m : doc["messages"]) {
    want.push_back(m["id"].dump() + "\t" + m["from"].get<std::string>() + "\t" +
                   m["size"].dump() + " B\t" + m["body"].get<std::string>());
  }
  std::vector<std::string> got = lines_of(follower->out());
  for (auto& line : got) {
    const auto second = line.find('\t', line.find('\t') + 1);
    const auto third = line.find('\t', second + 1);
    ASSERT_NE(third, std::string::npos) << line;
    line.erase(second, third - second);
  }
  EXPECT_EQ(got, want) << follower->out();
  std::vector<std::string> objects = lines_of(json_follower->out());
  ASSERT_EQ(objects.size(), 3u) << json_follower->out();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Json object = Json::parse(objects[i]), listed = doc["messages"][i];
    for (const char* as_of : {"age_seconds", "printed_at"}) {
      object.erase(as_of);
      listed.erase(as_of);
    }
    EXPECT_EQ(object, listed);
  }

#ifndef _WIN32
  // Interrupted, as journalctl -f: status 0.
  ASSERT_EQ(::kill(static_cast<pid_t>(follower->pid()), SIGINT), 0);
  EXPECT_EQ(follower->wait(kLimit), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(json_follower->pid()), SIGTERM), 0);
  EXPECT_EQ(json_follower->wait(kLimit), 0);
#endif
  EXPECT_EQ(follower->err(), "");
}

}  // namespace
}  // namespace zelk::test
