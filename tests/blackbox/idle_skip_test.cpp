// An idle listener skips the spool while its files stay untouched; what
// another process stores or schedules meanwhile is still delivered on time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 300;
constexpr auto kPoll = std::chrono::milliseconds(kPollMs);
constexpr auto kLimit = 30s;

class IdleSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    set_spool_connection_cache_for_testing(false);
    platform::SpawnOptions o;
    // Trace lines show each cycle's wait, so the test can count cycles.
    o.set_env = {{"DRAV_HOME", platform::path_to_utf8(home_.path())},
                 {"DRAV_TRACE", "1"}};
    o.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER",
                   "ZELK_SESSION_ID"};
    o.cwd = home_.path();
    listener_ = std::make_unique<ZelkProcess>(
        home_.path(),
        std::vector<std::string>{"poll", kId, "--poll-ms",
                                 std::to_string(kPollMs)},
        o);
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(perch_dir(kId) / ".idle-ready"); }, kLimit))
        << "listener did not become idle; stderr: "
        << printable(listener_->err());
  }

  // Makes the spool look untouched for a minute and lets the listener run
  // two whole cycles, so that it has taken a settled look and now skips the
  // spool until its files change.
  void settle() {
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      std::error_code ec;  // the log may be absent
      fs::last_write_time(perch_dir(kId) / name,
                          fs::file_time_type::clock::now() - 60s, ec);
    }
    const std::string cycle = "[POLL-DEBUG] deadline:";
    const auto seen = count_of(listener_->err(), cycle);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(listener_->err(), cycle) >= seen + 3; }, kLimit))
        << "the listener stopped cycling";
  }

  // Waits for needle on standard output; the time it took.
  std::chrono::milliseconds time_until_printed(const std::string& needle,
                                               Clock::time_point since) {
    EXPECT_TRUE(listener_->wait_for_stdout(needle, kLimit))
        << needle << " never printed; stdout: " << printable(listener_->out());
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                 since);
  }

  static constexpr const char* kId = "idle";
  ScopedHome home_;
  std::unique_ptr<ZelkProcess> listener_;
};

TEST_F(IdleSkip, MessageStoredByAnotherProcessIsPrintedWithinAPollInterval) {
  // Several rounds: the first grows the log, later ones may rewrite it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    settle();
    const std::string body = "stored-" + std::to_string(round);
    auto since = Clock::now();
    ASSERT_TRUE(insert_message(kId, "peer", body, nestory_dir()).ok());
    auto took = time_until_printed(
        "<EVENT type=\"msg\" from=\"peer\">" + body + "</EVENT>\n", since);
    // One interval, plus room for a loaded machine (the bound stays far
    // below the lifetime of a skipped spool, which is forever).
    EXPECT_LE(took, kPoll + 400ms);
  }
  EXPECT_EQ(count_of(listener_->out(), "<EVENT"), 3u)
      << printable(listener_->out());
}

TEST_F(IdleSkip, AlarmScheduledByAnotherProcessFiresOnTime) {
  settle();
  const std::int64_t due = now_secs() + 2;
  schedule_pulse(kId, due, "wake up");
  ASSERT_TRUE(listener_->wait_for_stdout("wake up</EVENT>\n", kLimit))
      << "alarm never fired; stdout: " << printable(listener_->out());
  const auto fired = std::chrono::system_clock::now();
  const auto due_at =
      std::chrono::system_clock::time_point(std::chrono::seconds(due));
  EXPECT_GE(fired, due_at);
  // Fired and printed in the cycle that starts at the due second.
  EXPECT_LE(fired - due_at, kPoll)
      << "late by "
      << std::chrono::duration_cast<std::chrono::milliseconds>(fired - due_at)
             .count()
      << " ms";
  EXPECT_NE(listener_->out().find("<EVENT type=\"alarm\""), std::string::npos)
      << printable(listener_->out());
}

}  // namespace
}  // namespace zelk::test
