// One listener per id: listeners started at the same instant, a start after
// a start-up delivery, stop requests left for a listener that has died, and
// a dead listener's pid given to another listener.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "home_fixtures.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

std::string event(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

std::string duplicate_line(const std::string& id, std::uint32_t pid) {
  return warning_line("DUPLICATE:" + id +
                      " already has an active listener (pid " +
                      std::to_string(pid) + ")");
}

class OneListener : public BlackBoxTest {
 protected:
  // Starts a listener of id and waits until it has registered: a dead one's
  // ".idle-ready" may be there before it.
  std::unique_ptr<ZelkProcess> start_next(const std::string& id) {
    auto p = start({"poll", id, "--poll-ms", "100"});
    EXPECT_TRUE(wait_until(
        [&] { return lookup_agent_pid(id, nestory()) == p->pid(); }, kLimit))
        << p->err();
    return p;
  }
  // Sends body to id and expects the listener p to print it, once: at once,
  // or from its spool when the connection was reset (as wine does at
  // times).
  void expect_delivered_to(ZelkProcess& p, const std::string& id,
                           const std::string& body) {
    auto r = run({"send", id, "--from", "alice", body});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(p.wait_for_stdout(event("alice", body), kLimit)) << p.out();
    EXPECT_EQ(count_of(p.out(), event("alice", body)), 1u) << p.out();
  }
  // What zelk says of id: running at pid, idle, with a record naming pid.
  void expect_status_running(const std::string& id, std::uint32_t pid) {
    auto r = run({"status", id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("^" + id + ": running, pid " + std::to_string(pid) +
                          " at 127\\.0\\.0\\.1:\\d+, idle\n")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n  pid: " + std::to_string(pid) + "\n"))
        << r.out;
  }
  std::map<std::string, bool> agents_running() {
    auto r = run({"agents", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    Json doc = Json::parse(r.out, nullptr, false);
    std::map<std::string, bool> running;
    if (doc.is_discarded()) {
      ADD_FAILURE() << r.out;
      return running;
    }
    for (const auto& a : doc["agents"]) running[a["id"]] = a["running"];
    return running;
  }
};

// ---- Started at the same instant -----------------------------------------

TEST_F(OneListener, OfTwoStartedTogetherOneRunsAndTheOtherChangesNothing) {
  const int rounds = kWindows ? 3 : 10;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "bob" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_EQ(run({"send", id, "--from", "alice", "queued"}).status, 0);
    std::unique_ptr<ZelkProcess> both[2] = {
        start({"poll", id, "--poll-ms", "100"}),
        start({"poll", id, "--poll-ms", "100"})};
    std::optional<int> status[2];
    ASSERT_TRUE(wait_until(
        [&] {
          for (int k = 0; k < 2; ++k) {
            if (!status[k]) status[k] = both[k]->wait(0ms);
          }
          return status[0] || status[1];
        },
        kLimit))
        << "both run;\nfirst: " << both[0]->err()
        << "\nsecond: " << both[1]->err();
    const int lost = status[0] ? 0 : 1;
    ZelkProcess& loser = *both[lost];
    ZelkProcess& winner = *both[1 - lost];
    ASSERT_TRUE(wait_idle(id)) << winner.err();
    EXPECT_FALSE(winner.wait(0ms)) << winner.err();
    EXPECT_EQ(status[lost], 1);
    EXPECT_EQ(loser.err(), duplicate_line(id, winner.pid()));
    EXPECT_EQ(loser.out(), "");

    // Record, row, markers and spool are the winner's.
    EXPECT_TRUE(winner.wait_for_stdout(event("alice", "queued"), kLimit));
    EXPECT_EQ(winner.out(), event("alice", "queued"));
    EXPECT_EQ(lookup_agent_pid(id, nestory()), winner.pid());
    EXPECT_EQ(read_text(perch(id) / "status"),
              "STATUS:" + id + " pid=" + std::to_string(winner.pid()) +
                  " mode=listen");
    EXPECT_TRUE(exists(perch(id) / "ready"));
    expect_status_running(id, winner.pid());
    expect_delivered_to(winner, id, "live");

    auto stopped = run({"stop", id, "--wait"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
}

// ---- A start after a start-up delivery ------------------------------------

TEST_F(OneListener, AStartAfterAStartUpDeliveryIsRefused) {
  ASSERT_EQ(run({"send", "lena", "--from", "alice", "waiting"}).status, 0);
  auto first = start_listener("lena");
  ASSERT_TRUE(first->wait_for_stdout(event("alice", "waiting"), kLimit));

  auto second = run({"poll", "lena", "--poll-ms", "100"});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(second.err, duplicate_line("lena", first->pid()));
  EXPECT_EQ(second.out, "");

  // The first one runs on, idle, as zelk status says, and gets what follows.
  expect_status_running("lena", first->pid());
  EXPECT_FALSE(contains(run({"status", "lena"}).out, "BUSY"));
  expect_delivered_to(*first, "lena", "next");
  EXPECT_TRUE(exists(perch("lena") / "ready"));
  EXPECT_FALSE(first->wait(0ms)) << first->err();
}

// ---- Stop requests ---------------------------------------------------------

TEST_F(OneListener, AStopRequestIsForTheListenerThatRanWhenItWasMade) {
  // A listener that does not answer its stop request, then dies by a kill.
  struct Unanswering {
    std::string id;
    std::function<std::uint32_t()> start;
    std::function<void()> kill;
  };
  std::unique_ptr<LockHolder> holder;
  std::unique_ptr<ZelkProcess> stopped;
  std::vector<Unanswering> cases;
#ifndef _WIN32
  cases.push_back({"stopped",
                   [&] {
                     stopped = start_listener("stopped");
                     ::kill(static_cast<pid_t>(stopped->pid()), SIGSTOP);
                     return stopped->pid();
                   },
                   [&] { stopped->kill(); }});
#endif
  // Without a way to stop a process here on Windows: a process that holds
  // the id's lock and reads nothing.
  cases.push_back({"stuck",
                   [&] {
                     holder = std::make_unique<LockHolder>(perch("stuck"));
                     return holder->pid();
                   },
                   [&] { holder->kill(); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    c.start();
    auto r = run({"stop", c.id, "--wait", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "has not stopped within 1 second")) << r.err;
    ASSERT_TRUE(exists(perch(c.id) / ".stop"));
    c.kill();

    // The next listener removes the old request and runs on.
    auto next = start_next(c.id);
    EXPECT_FALSE(exists(perch(c.id) / ".stop"));
    expect_delivered_to(*next, c.id, "still here");
    EXPECT_FALSE(next->wait(0ms)) << next->err();
    EXPECT_FALSE(contains(next->err(), "TERMINATED")) << next->err();

    // Its own request ends it.
    r = run({"stop", c.id, "--wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(next->wait(kLimit), 0);
    EXPECT_TRUE(contains(next->err(), "TERMINATED:" + c.id)) << next->err();
  }
}

TEST_F(OneListener, AStopFileOfAnyOtherFormEndsTheNextListener) {
  // Other programs write ".stop" as they like; a listener honours it even
  // when it was there before the listener started.
  const std::vector<std::string> contents = {"", "please stop\n", "zelk-stop"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string id = "o" + std::to_string(i);
    SCOPED_TRACE(printable(contents[i]));
    fs::create_directories(perch(id));
    write_text(perch(id) / ".stop", contents[i]);
    auto p = start({"poll", id, "--poll-ms", "100"});
    EXPECT_EQ(p->wait(kLimit), 0) << p->err();
    EXPECT_TRUE(contains(p->err(), status_line(kCrossMark, "TERMINATED:" + id)))
        << p->err();
    EXPECT_FALSE(exists(perch(id) / ".stop"));
  }
}

// ---- A dead listener's pid given to another listener -----------------------

TEST_F(OneListener, ADeadListenersPidThatAnotherListenerHasMeansNothing) {
  auto carol = start_listener("carol");
  // bob died without its clean-up, and the system gave its pid to carol's
  // listener: its "ready", record and row all name carol's process now.
  auto dead = start_listener("bob");
  const std::string address = *lookup_agent_address("bob", nestory());
  dead->kill();
  put_record(perch("bob"), "bob", carol->pid());
  put_agent_row(nestory() / ".registry", "bob", address, carol->pid());
  ASSERT_TRUE(exists(perch("bob") / "ready"));

  EXPECT_EQ(agents_running(),
            (std::map<std::string, bool>{{"bob", false}, {"carol", true}}));
  auto r = run({"status", "bob"});
  EXPECT_EQ(r.out.rfind("bob: not running\n", 0), 0u) << r.out;
  r = run({"stop", "bob", "--wait", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk: no listener is running as bob\n");
  EXPECT_FALSE(exists(perch("bob") / ".stop"));

  auto next = start_next("bob");
  EXPECT_FALSE(contains(next->err(), "DUPLICATE")) << next->err();
  expect_status_running("bob", next->pid());
  expect_delivered_to(*next, "bob", "for the new bob");
  EXPECT_EQ(carol->out(), "");
  EXPECT_FALSE(carol->wait(0ms)) << carol->err();
}

}  // namespace
}  // namespace zelk::test
