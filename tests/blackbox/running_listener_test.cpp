// Whether a listener runs for an id: only the holder of the id's listener
// lock counts, for zelk stop (which asks nothing of an id that does not
// run), the start-up's duplicate check and zelk agents.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "home_fixtures.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

class RunningListener : public BlackBoxTest {
 protected:
  void put_record(const std::string& id, std::uint32_t pid) {
    test::put_record(perch(id), id, pid);
  }

  // zelk stop id (with extra arguments) says that nothing runs and writes
  // nothing.
  void expect_not_running(const std::string& id) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stop", id}, {"stop", id, "--wait"}}) {
      const auto before = snapshot(home_);
      auto r = run(args);
      EXPECT_EQ(r.status, 1) << args.size() << " " << r.err;
      EXPECT_EQ(r.err, "zelk: no listener is running as " + id + "\n");
      const auto after = snapshot(home_);
      EXPECT_TRUE(after == before) << differences(before, after);
      EXPECT_FALSE(exists(perch(id) / ".stop"));
    }
  }
};

// ---- zelk stop -----------------------------------------------------------

TEST_F(RunningListener, StopOfAnIdWithOnlyQueuedMessagesSparesItsNextListener) {
  ASSERT_EQ(run({"send", "--from", "alice", "erin", "hi"}).status, 0);
  expect_not_running("erin");
  // The next listener takes the message and goes on listening.
  auto p = start_listener("erin");
  ASSERT_TRUE(p->wait_for_stdout(
      "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>\n", kLimit));
  auto r = run({"send", "--from", "alice", "erin", "still there?"});
  EXPECT_TRUE(contains(r.err, "delivered to erin directly"))
      << r.err << p->err();
  EXPECT_FALSE(contains(p->err(), "TERMINATED")) << p->err();
}

TEST_F(RunningListener, StopOfAnIdThatHasEndedWritesNothing) {
  auto ended = start_listener("x");
  auto r = run({"stop", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zelk: stop requested for x\n");
  EXPECT_EQ(ended->wait(kLimit), 0);
  expect_not_running("x");

  // Killed: its row, "ready" and record stay, naming a process that is gone.
  auto killed = start_listener("k");
  killed->kill();
  ASSERT_TRUE(exists(perch("k") / "ready"));
  expect_not_running("k");

  // "ready", record and row naming a live process that is no listener.
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.child);
  put_record("s", sleeper.pid());
  write_text(perch("s") / "ready", "");
  put_agent_row_below(nestory(), "s", "127.0.0.1:9", sleeper.pid());
  expect_not_running("s");

  r = run({"stop", "never"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk: no listener has run as never\n");
}

TEST_F(RunningListener, StopWaitSaysWhenTheListenerHasEnded) {
  auto p = start_listener("w");
  auto r = run({"stop", "w", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zelk: stop requested for w\nzelk: w has stopped\n");
  // Ended by then: nothing is left of it.
  EXPECT_EQ(p->wait(0ms), 0) << p->err();
  EXPECT_TRUE(contains(p->err(), "TERMINATED:w")) << p->err();
  EXPECT_FALSE(lookup_agent_address("w", nestory()));
  EXPECT_FALSE(exists(perch("w") / "ready"));
  EXPECT_FALSE(exists(perch("w") / ".stop"));
}

TEST_F(RunningListener, StopWaitFailsWhenTheListenerDoesNotEndInTime) {
  // "ghost" runs but never reads its stop request.
  LockHolder ghost(perch("ghost"));
  for (const auto& [wait, unit] :
       std::vector<std::pair<std::string, std::string>>{{"1", "second"},
                                                        {"2", "seconds"}}) {
    auto r = run({"stop", "ghost", "--wait", wait});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        r.err,
        "zelk: stop requested for ghost\nzelk: ghost has not stopped within " +
            wait + " " + unit + " (its stop request stays in place)\n");
    EXPECT_TRUE(exists(perch("ghost") / ".stop"));
  }
  EXPECT_FALSE(ghost.child->wait_for(0ms));
}

TEST_F(RunningListener, AStopFileFromAnotherProgramIsStillHonoured) {
  auto p = start_listener("o");
  write_text(perch("o") / ".stop", "");
  EXPECT_EQ(p->wait(kLimit), 0);
  EXPECT_TRUE(contains(p->err(), "TERMINATED:o")) << p->err();
}

TEST_F(RunningListener, StopWaitTakesAnOptionalNumberOfSeconds) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"stop", "a", "--wait", "soon"},
        {"stop", "a", "--wait", "-1"},
        {"stop", "a", "--wait", "86401"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[3] << ": " << r.err;
    EXPECT_FALSE(exists(home_)) << args[3];
  }
  auto r = run({"stop", "--help"});
  EXPECT_TRUE(contains(r.out, "--wait [SECONDS]")) << r.out;
}

// ---- The start-up's duplicate check --------------------------------------

TEST_F(RunningListener, AnOldRecordNeverMakesADuplicate) {
  // Whatever process has the pid of an ended listener now, a stranger or
  // another listener, the id's next listener starts.
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.child);
  auto other = start_listener("other");
  std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"d-stranger", sleeper.pid()}, {"d-listener", other->pid()}};
  // pid 1 runs as long as the system does.
  if (!kWindows) cases.emplace_back("d-init", 1);
  for (const auto& [id, pid] : cases) {
    SCOPED_TRACE(id);
    put_record(id, pid);
    auto p = start_listener(id);
    EXPECT_FALSE(contains(p->err(), "DUPLICATE")) << p->err();
    EXPECT_EQ(run({"stop", id, "--wait"}).status, 0);
  }
  EXPECT_FALSE(other->wait(0ms)) << other->err();
}

// ---- zelk agents ---------------------------------------------------------

TEST_F(RunningListener, AgentsCountsOnlyListenersAsRunning) {
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.child);
  auto live = start_listener("live");
  put_agent_row_below(nestory(), "stranger", "127.0.0.1:9", sleeper.pid());
  auto r = run({"agents", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  std::map<std::string, bool> running;
  for (const auto& a : doc["agents"]) running[a["id"]] = a["running"];
  EXPECT_EQ(running,
            (std::map<std::string, bool>{{"live", true}, {"stranger", false}}));
}

}  // namespace
}  // namespace zelk::test
