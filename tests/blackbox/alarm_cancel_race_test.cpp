// Cancelling alarms while other processes schedule them and a real listener
// fires them: every alarm either fires once or is reported cancelled, never
// both, and none is left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/nestory.h"
#include "common/timefmt.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr int kProcesses = 4;
constexpr int kAlarmsEach = 100;

std::string alarm_text(const std::string& prefix, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return prefix + "-" + buf;
}

// The index that `zelk pulses` would show for message now, if any.
std::optional<std::size_t> index_of(const fs::path& path,
                                    const std::string& message) {
  for (const auto& p : pulses_in_due_order(load_pulses(path).entries)) {
    if (p.entry.message == message) return p.index;
  }
  return std::nullopt;
}

// args: id, prefix, "index" or "match", result file. Schedules kAlarmsEach
// alarms, half of them due at once so that the listener fires them while
// this process works, and cancels every third right after scheduling it.
// The result file lists every alarm a cancel reported removed, one a line
// (an index may have moved on to another process's alarm by then; what
// counts is what the cancel says it removed).
ZELK_TEST_CHILD(schedule_and_cancel) {
  const std::string& id = args.at(0);
  const std::string& prefix = args.at(1);
  const bool by_index = args.at(2) == "index";
  const fs::path path = pulse_file_path(id);
  std::string removed;
  for (int i = 0; i < kAlarmsEach; ++i) {
    const std::string text = alarm_text(prefix, i);
    if (!schedule_pulse_checked(id, now_secs() + (i % 2), text)) return 3;
    if (i % 3 != 0) continue;
    PulseSelector which;
    if (by_index) {
      auto index = index_of(path, text);
      if (!index) continue;  // fired already
      which.indices = {*index};
    } else {
      which.match = text;
    }
    auto result = cancel_pulses(path, which);
    if (!result) return 4;
    for (const auto& r : result->removed) removed += r.entry.message + "\n";
  }
  return write_file(platform::path_from_utf8(args.at(3)), removed) ? 0 : 5;
}

int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(AlarmCancelRace, EveryAlarmFiresOnceOrIsCancelledNeverBoth) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  platform::SpawnOptions env;
  env.set_env = {{"DRAV_HOME", platform::path_to_utf8(home)}};
  env.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER", "DRAV_TRACE",
                   "ZELK_SESSION_ID"};
  env.cwd = dir.path();
  const std::string id = "race";

  ZelkProcess listener(dir.path(), {"poll", id, "--poll-ms", "20"}, env);
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(home / "nestory" / id / ".idle-ready"); }, 30s))
      << listener.err();

  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  std::vector<fs::path> results;
  for (int p = 0; p < kProcesses; ++p) {
    results.push_back(dir.path() / ("removed-" + std::to_string(p)));
    children.push_back(
        spawn_child("schedule_and_cancel",
                    {id, "p" + std::to_string(p), p % 2 ? "match" : "index",
                     platform::path_to_utf8(results.back())},
                    env));
    ASSERT_TRUE(children.back());
  }
  for (auto& child : children) ASSERT_EQ(child->wait_for(180s), 0);

  std::set<std::string> cancelled;
  for (const auto& file : results) {
    std::istringstream lines(read_text(file));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(cancelled.insert(line).second) << line << " removed twice";
    }
  }
  std::vector<std::string> all;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kAlarmsEach; ++i) {
      all.push_back(alarm_text("p" + std::to_string(p), i));
    }
  }
  auto event_of = [](const std::string& text) {
    return ">" + text + "</EVENT>\n";
  };
  const fs::path alarm_file = home / "pulses" / (id + ".json");
  ASSERT_TRUE(wait_until(
      [&] {
        if (read_text(alarm_file) != "[]") return false;
        std::string out = listener.out();
        for (const auto& text : all) {
          if (!cancelled.count(text) &&
              out.find(event_of(text)) == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      60s))
      << "left in the file: " << read_text(alarm_file);

  const std::string out = listener.out();
  for (const auto& text : all) {
    EXPECT_EQ(count_of(out, event_of(text)), cancelled.count(text) ? 0 : 1)
        << text
        << (cancelled.count(text) ? " fired after it was cancelled"
                                  : " did not fire exactly once");
  }
  // About a third of the alarms were cancelled, by both ways.
  EXPECT_GT(cancelled.size(), 60u);
  EXPECT_EQ(read_text(alarm_file), "[]");
}

}  // namespace
}  // namespace zelk::test
