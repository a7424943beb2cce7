// Firing passes that meet a failing spool, a file that cannot be written
// back, or a file that cannot be parsed: no alarm is lost, each failure is
// said once per run of passes that share a FireMemory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk {

namespace {

using test::ScopedHome;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A regular file where the listener's perch should be: its spool cannot
// open until the file is removed.
fs::path block_spool(const std::string& id) {
  fs::path blocker = nestory_dir() / platform::path_from_utf8(id);
  test::write_text(blocker, "");
  return blocker;
}

// A directory where the alarm file's temporary should go: no write-back.
fs::path block_write_back(const fs::path& alarm_file) {
  fs::path temp = alarm_file;
  temp += ".tmp";
  fs::create_directories(temp / "inside");
  return temp;
}

// args: id, "memory" or "none". Three passes on a blocked spool, then one
// after it is unblocked. Prints the count fired by each pass on stdout.
ZELK_TEST_CHILD(retry_passes) {
  const std::string& id = args.at(0);
  FireMemory memory;
  FireMemory* m = args.at(1) == "memory" ? &memory : nullptr;
  fs::path path = pulse_file_path(id);
  schedule_pulse(id, now_secs() - 5, "wake");
  fs::path blocker = block_spool(id);
  std::vector<PulseEntry> cache = load_pulses(path).entries;
  std::string counts;
  for (int pass = 0; pass < 4; ++pass) {
    if (pass == 3) fs::remove(blocker);
    counts += std::to_string(drain_due_into_cache(cache, id, path, nullptr, m));
    counts += m ? "/" + std::to_string(m->unstored) + " " : " ";
  }
  std::fflush(stderr);
  std::printf("%s", counts.c_str());
  return 0;
}

// args: id, "memory" or "none". Three passes that fire one alarm each and
// cannot write the file back, then one that can.
ZELK_TEST_CHILD(write_back_passes) {
  const std::string& id = args.at(0);
  FireMemory memory;
  FireMemory* m = args.at(1) == "memory" ? &memory : nullptr;
  fs::path path = pulse_file_path(id);
  schedule_pulse(id, now_secs() - 5, "again");
  fs::path temp = block_write_back(path);
  for (int pass = 0; pass < 4; ++pass) {
    if (pass == 3) fs::remove_all(temp);
    // Reloaded each time, as after an outside change: the alarm is still in
    // the file, so it fires again.
    std::vector<PulseEntry> cache = load_pulses(path).entries;
    std::printf("%zu ", drain_due_into_cache(cache, id, path, nullptr, m));
  }
  std::fflush(stderr);
  std::fflush(stdout);
  return 0;
}

struct PassRun {
  std::optional<int> status;
  std::string out, err, file;
  std::vector<SpoolRow> rows;
};

PassRun run_passes(const char* child, const std::string& memory) {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  platform::SpawnOptions options;
  options.set_env = {{"DRAV_HOME", platform::path_to_utf8(home)}};
  options.unset_env = {"DRAV_TRACE"};
  auto r = test::run_child(tmp, child, {"f", memory}, options);
  PassRun run{r.status, r.out, r.err, {}, {}};
  run.file = test::read_text(home / "pulses" / "f.json");
  auto rows = list_undelivered("f", home / "nestory");
  if (rows.ok()) run.rows = *rows;
  return run;
}

TEST(FireFailures, AlarmTheSpoolRefusedStaysAndFiresWhenItWorks) {
  struct Case {
    const char* memory;
    const char* counts;  // fired/unstored per pass
    std::size_t lines;  // "[FIRE-ERROR]" lines
  };
  for (const Case& c :
       {Case{"memory", "0/1 0/1 0/1 1/0 ", 1}, Case{"none", "0 0 0 1 ", 3}}) {
    SCOPED_TRACE(c.memory);
    PassRun r = run_passes("retry_passes", c.memory);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.counts);
    EXPECT_EQ(test::count_of(r.err, "[FIRE-ERROR] spool write failed for f: "),
              c.lines)
        << r.err;
    EXPECT_EQ(test::count_of(r.err, "\n"), c.lines) << r.err;
    EXPECT_EQ(r.file, "[]");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(r.rows[0].body.ends_with("): wake")) << r.rows[0].body;
  }
}

TEST(FireFailures, FailedWriteBackIsSaidAndTheAlarmFiresAgain) {
  struct Case {
    const char* memory;
    std::size_t lines;
  };
  for (const Case& c : {Case{"memory", 1}, Case{"none", 3}}) {
    SCOPED_TRACE(c.memory);
    PassRun r = run_passes("write_back_passes", c.memory);
    ASSERT_EQ(r.status, 0) << r.err;
    // A repeat, never a loss: each pass fired it, the last one wrote "[]".
    EXPECT_EQ(r.out, "1 1 1 1 ");
    EXPECT_EQ(r.rows.size(), 4u);
    EXPECT_EQ(r.file, "[]");
    EXPECT_EQ(test::count_of(r.err, "Failed to write back alarm file "),
              c.lines)
        << r.err;
    EXPECT_EQ(test::count_of(r.err, "may fire again: "), c.lines) << r.err;
  }
}

TEST(FireFailures, FileThatCannotBeParsedIsNeitherFiredNorWritten) {
  ScopedHome home;
  fs::path path = pulse_file_path("b");
  const std::string broken = R"([{"epoch":1,"message":"due"},])";
  test::write_text(path, broken);
  std::vector<PulseEntry> cache = {{"due", 1}};
  EXPECT_FALSE(fire_due_in_file(path, cache, "b").has_value());
  EXPECT_EQ(drain_due_into_cache(cache, "b", path), 0u);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{"due", 1}}));
  EXPECT_EQ(test::read_text(path), broken);
  auto rows = list_undelivered("b", nestory_dir());
  EXPECT_TRUE(!rows.ok() || rows->empty());
}

}  // namespace
}  // namespace zelk
