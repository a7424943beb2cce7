// The poll loop driven step by step: a child of this test binary runs the
// real start-up and cycles in its own process, delivers a queued row, meets
// one ending and carries it out with PollLoop::finish, and then returns
// normally, so the ending's clean-up and line are seen without the loop
// ending the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/exit_status.h"
#include "common/nestory.h"
#include "common/spool.h"
#include "test_support.h"
#include "zelk/events.h"
#include "zelk/poll.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Kind = LoopOutcome::Kind;

// What the child returns when the loop left it running to the end.
constexpr int kChildReturned = 7;
constexpr auto kCycleLimit = 20s;  // generous: wine is slow

std::string body_for(const std::string& ending) {
  return "queued before " + ending;
}

int child_fail(const std::string& why) {
  write_stderr("CHILD-FAIL: " + why + "\n");
  return 3;
}

// args: id, endings ("stop", "ready-gone", "signoff", "pulse",
// "deliver-once", or several joined by '+', all set up for one cycle),
// outcome file. Writes "<kind> <status or none>" there.
ZELK_TEST_CHILD(poll_cycle) {
  const std::string& id = args.at(0);
  const std::string& ending = args.at(1);
  const fs::path outcome_file = platform::path_from_utf8(args.at(2));
  auto has = [&](const std::string& name) {
    return ("+" + ending + "+").find("+" + name + "+") != std::string::npos;
  };

  PollOptions options;
  options.id = id;
  options.mode = "msg";
  options.force = true;
  options.poll_ms = 20;
  if (has("pulse")) options.pulse_secs = 0;
  options.deliver_once = has("deliver-once");

  PollLoop loop(options);
  if (loop.start_up().kind != Kind::kGoOn) return child_fail("start-up ended");

  LoopOutcome outcome;
  if (!has("pulse")) {
    // A delivery first: the agent is idle, so the next cycles print the row.
    if (!insert_message(id, "peer", body_for(ending), nestory_dir())) {
      return child_fail("insert failed");
    }
    const auto limit = std::chrono::steady_clock::now() + kCycleLimit;
    for (;;) {
      outcome = loop.cycle();
      if (outcome.kind != Kind::kGoOn) break;
      auto pending = count_pending(id, nestory_dir());
      if (pending && *pending == 0) break;
      if (std::chrono::steady_clock::now() > limit) {
        return child_fail("the queued row was not delivered");
      }
    }
  }
  const fs::path perch = perch_dir(id);
  if (has("stop")) write_text(perch / ".stop", "");
  if (has("ready-gone")) fs::remove(perch / "ready");
  if (has("signoff")) {
    fs::create_directories(".claude");
    write_text(fs::path(".claude") /
                   platform::path_from_utf8(id + "-signoff.md"),
               "bye");
  }
  if (outcome.kind == Kind::kGoOn) outcome = loop.cycle();

  auto status = loop.finish(outcome);
  write_text(outcome_file, std::to_string(static_cast<int>(outcome.kind)) +
                               " " +
                               (status ? std::to_string(*status) : "none"));
  return kChildReturned;
}

struct Ending {
  const char* name;
  Kind kind;
  std::optional<int> status;
  const char* stderr_line;  // the ending's own line, after READY; may be ""
  const char* stdout_start;  // the ending's line on standard output, or ""
  bool delivers;
  bool ready_left;
};

std::string kind_text(Kind kind, std::optional<int> status) {
  return std::to_string(static_cast<int>(kind)) + " " +
         (status ? std::to_string(*status) : "none");
}

TEST(PollCycle, DeliversThenEndsWithoutEndingTheProcess) {
  const std::vector<Ending> endings = {
      {"stop", Kind::kTerminated, kExitDone, "TERMINATED:", "", true, false},
      {"ready-gone", Kind::kTerminated, kExitDone, "TERMINATED:", "", true,
       false},
      {"signoff", Kind::kSignOff, kExitDone, "STOP:", "", true, false},
      {"pulse", Kind::kPulseTrigger, kExitDone, "", "PULSE_TRIGGER (", false,
       true},
      {"deliver-once", Kind::kDelivered, std::nullopt, "", "", true, true},
      // Two at once: the one that comes first in the cycle wins.
      {"pulse+signoff", Kind::kSignOff, kExitDone, "STOP:", "", false, false},
      {"pulse+ready-gone", Kind::kPulseTrigger, kExitDone, "",
       "PULSE_TRIGGER (", false, false},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    std::string id = std::string("cycle-") + e.name;
    std::replace(id.begin(), id.end(), '+', '-');
    platform::SpawnOptions options =
        zelk_env(home, dir.path(), dir.path(), Trace::off);
    options.stdout_file = dir.path() / "out.txt";
    options.stderr_file = dir.path() / "err.txt";
    const fs::path outcome_file = dir.path() / "outcome.txt";
    auto child = spawn_child("poll_cycle",
                             {id, e.name, platform::path_to_utf8(outcome_file)},
                             options);
    ASSERT_TRUE(child);
    auto status = child->wait_for(60s);
    if (!status) child->kill();
    const std::string out = read_text(options.stdout_file);
    const std::string err = read_text(options.stderr_file);
    ASSERT_EQ(status, kChildReturned) << "stderr: " << printable(err);
    EXPECT_EQ(read_text(outcome_file), kind_text(e.kind, e.status));

    // READY, then the ending's line and nothing after it.
    const std::string ready =
        status_line(kCheckMark, "READY:" + id + " (drav v" + kVersion + ")");
    std::string expected_err = ready;
    if (std::string(e.stderr_line) == "TERMINATED:") {
      expected_err += status_line(kCrossMark, "TERMINATED:" + id);
    } else if (std::string(e.stderr_line) == "STOP:") {
      expected_err +=
          status_line(kCrossMark, "STOP:" + id + " (signoff dropped)");
    }
    EXPECT_EQ(err, expected_err) << printable(err);

    std::string expected_out;
    if (e.delivers) {
      auto event = render_event(id, "peer", body_for(e.name));
      ASSERT_TRUE(event);
      expected_out = *event + "\n";
    }
    // The delivered row, then the ending's own line if it has one.
    ASSERT_EQ(out.substr(0, expected_out.size()), expected_out)
        << printable(out);
    const std::string rest = out.substr(expected_out.size());
    if (*e.stdout_start) {
      EXPECT_EQ(rest.rfind(e.stdout_start, 0), 0u) << printable(out);
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << printable(out);
    } else {
      EXPECT_EQ(rest, "") << printable(out);
    }

    const fs::path perch = home / "nestory" / platform::path_from_utf8(id);
    EXPECT_EQ(fs::exists(perch / "ready"), e.ready_left);
    EXPECT_FALSE(fs::exists(perch / ".stop"));
  }
}

}  // namespace
}  // namespace zelk::test
