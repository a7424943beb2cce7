// A running listener must see every outside write to its alarm file, also one
// that lands in the same second as the listener's own write-back: file
// systems and C runtimes that report whole seconds would hide it.
#include <gtest/gtest.h>

#include <string>

#include "common/nestory.h"
#include "common/timefmt.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // wine on a loaded machine is slow

std::int64_t whole_second(const platform::FileState& s) {
  return s.mtime_ns >= 0 ? s.mtime_ns / 1000000000
                         : -((-s.mtime_ns + 999999999) / 1000000000);
}

TEST(AlarmReload, AlarmScheduledInTheSecondOfTheWriteBackFires) {
  TempDir dir;
  ScopedHome home;  // this process schedules into the listener's home
  platform::SpawnOptions options;
  options.set_env = {{"DRAV_HOME", platform::path_to_utf8(home.path())},
                     {"DRAV_TRACE", "1"}};
  options.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER",
                       "ZELK_SESSION_ID"};
  options.cwd = dir.path();
  const std::string id = "reload";
  ZelkProcess listener(dir.path(), {"poll", id, "--poll-ms", "200"}, options);
  const fs::path idle = home.path() / "nestory" / id / ".idle-ready";
  ASSERT_TRUE(wait_until([&] { return fs::exists(idle); }, kLimit))
      << listener.err();
  // ".idle-ready" comes before the start-up look at the alarm file; the
  // first cycle's trace comes after it, so the file is then seen appear.
  ASSERT_TRUE(listener.wait_for_stderr("[POLL-DEBUG] deadline:", kLimit))
      << listener.err();
  const fs::path file = pulse_file_path(id);

  // Each round fires one alarm, then schedules the next one as soon as the
  // listener's write-back is seen. Rounds whose two writes fall in different
  // seconds prove nothing and are repeated.
  constexpr int kRounds = 6;
  bool shared_second = false;
  for (int round = 0; round < kRounds && !shared_second; ++round) {
    const std::string first = "first-" + std::to_string(round);
    schedule_pulse(id, now_secs() + 1, first);
    ASSERT_TRUE(listener.wait_for_stdout(">" + first + "</EVENT>\n", kLimit))
        << "round " << round << ": " << listener.err();
    // The event is printed after the write-back, and nothing else writes.
    auto written_back = platform::file_state(file);
    ASSERT_TRUE(written_back);
    ASSERT_EQ(read_text(file), "[]");

    const std::string second = "second-" + std::to_string(round);
    const std::int64_t due = now_secs() + 1;
    schedule_pulse(id, due, second);
    auto scheduled = platform::file_state(file);
    ASSERT_TRUE(scheduled);
    shared_second = whole_second(*scheduled) == whole_second(*written_back);

    // Due one second ahead. A missed reload never fires it (nothing else
    // writes the file meanwhile), so the limit only has to allow for a slow
    // machine.
    EXPECT_TRUE(listener.wait_for_stdout(">" + second + "</EVENT>\n", kLimit))
        << "round " << round << " (writes in "
        << (shared_second ? "one second" : "two seconds") << "), due " << due
        << ", now " << now_secs() << ": the alarm did not fire\n"
        << listener.err();
    if (HasFailure()) return;
  }
  // The reloads are traced: the file appeared, and later changed.
  const std::string err = listener.err();
  EXPECT_NE(err.find("[POLL-DEBUG] mtime changed: None -> Some("),
            std::string::npos);
  EXPECT_NE(err.find("[POLL-DEBUG] mtime changed: Some("), std::string::npos);
  EXPECT_NE(err.find("[POLL-DEBUG] loaded 1 entries from pulse file\n"),
            std::string::npos);
  if (!shared_second) {
    GTEST_SKIP() << "no round put both writes into one second";
  }
}

}  // namespace
}  // namespace zelk::test
