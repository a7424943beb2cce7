/*
 * Checks which timed alarms a firing pass sends to the spool, what it leaves in the caller's list
 * and in the alarm file, and what it prints. The first tests call fire_due_pulses and
 * drain_due_into_cache directly in a private home. The output tests run one pass in a child
 * process, whose exit status packs the counts and whose standard error goes to a file. The last
 * ones let schedulers append alarms while a drainer fires them, then compare the spool with the
 * full set of expected messages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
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

// Reads the spool below this process's DRAV_HOME, so a ScopedHome must be alive. On an error the
// test is marked failed and goes on with an empty list.
std::vector<SpoolRow> undelivered(const std::string& id) {
  auto rows = list_undelivered(id, nestory_dir());
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  return rows.ok() ? *rows : std::vector<SpoolRow>{};
}

// The exact text of a fired alarm: target is the alarm's own epoch, fired the clock reading of the
// pass.
std::string body_for(std::int64_t target, std::int64_t fired,
                     const std::string& message) {
  return "TIMED PULSE (target=" + local_rfc3339(target) +
         "; fired=" + local_rfc3339(fired) + "): " + message;
}

// Pins the boundary to the second: an epoch equal to the clock is due, one second more is not.
TEST(FireDuePulses, EpochAtTheClockFiresAndOneLaterStays) {
  ScopedHome home;
  const std::string id = "due";
  // A spool that exists already keeps each pass short.
  ASSERT_TRUE(insert_message(id, "warm-up", "x", nestory_dir()).ok());
  // Retried when the clock ticks during the pass, which would blur "now".
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::int64_t start = now_secs();
    // Starting just after a tick leaves nearly a whole second for the pass, so few attempts have
    // to be thrown away.
    test::wait_until([&] { return now_secs() != start; }, 2s);  // fresh second
    std::int64_t now = now_secs();
    FireResult r =
        fire_due_pulses({{"at-now", now}, {"next-second", now + 1}}, id);
    // A tick in between means the pass may have read either second, and "next-second" may have
    // fired too. The attempt is dropped, but its messages stay in the spool.
    if (now_secs() != now) continue;
    EXPECT_EQ(r.fired, (std::vector<PulseEntry>{{"at-now", now}}));
    EXPECT_EQ(r.remaining, (std::vector<PulseEntry>{{"next-second", now + 1}}));
    auto rows = undelivered(id);
    // The warm-up message and this pass give 2; dropped attempts add more, which is why only the
    // last row is examined.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().from_id, id);
    EXPECT_EQ(rows.back().body, body_for(now, now, "at-now"));
    return;
  }
  FAIL() << "the clock ticked during every attempt";
}

TEST(FireDuePulses, FiresInListOrderNotEpochOrder) {
  ScopedHome home;
  std::int64_t now = now_secs();
  // Past epochs are deliberately out of order, and the smallest value and a negative one must
  // count as due like any other.
  std::vector<PulseEntry> entries = {
      {"later-1", now + 1000}, {"first", now - 5},     {"later-2", now + 2000},
      {"second", now - 50},    {"ancient", INT64_MIN}, {"before-1970", -1}};
  FireResult r = fire_due_pulses(entries, "order");
  std::int64_t after = now_secs();
  EXPECT_EQ(r.fired.size(), 4u);
  EXPECT_EQ(r.remaining, (std::vector<PulseEntry>{{"later-1", now + 1000},
                                                  {"later-2", now + 2000}}));
  auto rows = undelivered("order");
  ASSERT_EQ(rows.size(), 4u);
  // "first" (now - 5) comes before "second" (now - 50), so an implementation that sorted by epoch
  // would fail here.
  const char* order[] = {"first", "second", "ancient", "before-1970"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only the start and the end are compared, because the fired time between them depends on when
    // the pass ran.
    EXPECT_TRUE(rows[i].body.rfind("TIMED PULSE (target=", 0) == 0)
        << rows[i].body;
    EXPECT_TRUE(rows[i].body.ends_with(std::string("): ") + order[i]))
        << rows[i].body;
    if (i > 0) {
      // Row ids must rise with the list order, so that reading by id gives the alarms in the order
      // they fired.
      EXPECT_LT(rows[i - 1].id, rows[i].id);
    }
  }
  // The fired text is the clock of the pass, never before the target.
  bool matched = false;
  // The pass read its clock somewhere from now to after, so each second in that range is tried as
  // the fired time.
  for (std::int64_t t = now; t <= after; ++t) {
    matched = matched || rows[0].body == body_for(now - 5, t, "first");
  }
  EXPECT_TRUE(matched) << rows[0].body;
}

TEST(DrainDueIntoCache, NothingDueLeavesListAndFileAlone) {
  ScopedHome home;
  std::int64_t now = now_secs();
  schedule_pulse("idle", now + 1000, "later");
  schedule_pulse("idle", now + 2000, "much later");
  fs::path path = pulse_file_path("idle");
  std::string before = test::read_text(path);
  // Equal text alone would not reveal a rewrite with the same content, so the file state and
  // written are checked as well.
  auto before_state = platform::file_state(path);
  std::vector<PulseEntry> cache = load_pulses(path).entries;
  auto cached = cache;

  std::optional<AlarmFileState> written;
  EXPECT_EQ(drain_due_into_cache(cache, "idle", path, &written), 0u);
  EXPECT_EQ(cache, cached);
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(test::read_text(path), before);
  EXPECT_EQ(platform::file_state(path), before_state);
  EXPECT_TRUE(undelivered("idle").empty());
}

TEST(DrainDueIntoCache, PartialFireRewritesTheRest) {
  ScopedHome home;
  std::int64_t now = now_secs();
  schedule_pulse("part", now - 5, "due");
  schedule_pulse("part", now + 1000, "later");
  fs::path path = pulse_file_path("part");
  std::vector<PulseEntry> cache = load_pulses(path).entries;

  std::optional<AlarmFileState> written;
  EXPECT_EQ(drain_due_into_cache(cache, "part", path, &written), 1u);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{"later", now + 1000}}));
  // The stored form byte for byte: two-space indents, epoch before message, no newline at the end.
  EXPECT_EQ(test::read_text(path),
            "[\n  {\n    \"epoch\": " + std::to_string(now + 1000) +
                ",\n    \"message\": \"later\"\n  }\n]");
  ASSERT_TRUE(written.has_value());
  // written must describe the file as it stands after the pass's own write, not as it was loaded.
  EXPECT_EQ(written, platform::file_state(path));
  auto rows = undelivered("part");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].body.ends_with("): due")) << rows[0].body;
}

TEST(DrainDueIntoCache, AlarmScheduledAfterTheLoadIsKeptAndFiredNext) {
  ScopedHome home;
  std::int64_t now = now_secs();
  schedule_pulse("late", now - 5, "loaded");
  fs::path path = pulse_file_path("late");
  std::vector<PulseEntry> cache = load_pulses(path).entries;
  schedule_pulse("late", now - 1, "appended");  // the cache has not seen it

  // "appended" is already due, but a pass fires only what the cache held on entry. It comes back
  // in the cache, and the second pass fires it without a reload.
  EXPECT_EQ(drain_due_into_cache(cache, "late", path), 1u);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{"appended", now - 1}}));
  EXPECT_EQ(load_pulses(path).entries, cache);

  EXPECT_EQ(drain_due_into_cache(cache, "late", path), 1u);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(test::read_text(path), "[]");
  auto rows = undelivered("late");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].body.ends_with("): loaded"));
  EXPECT_TRUE(rows[1].body.ends_with("): appended"));
}

TEST(DrainDueIntoCache, FiresOneCopyPerCachedEntryAndKeepsTheFilesOthers) {
  ScopedHome home;
  std::int64_t now = now_secs();
  const PulseEntry dup{"dup", now - 5}, keep{"keep", now + 1000},
      added{"added", now + 2000};
  fs::path path = pulse_file_path("copies");
  // The file holds dup twice and the cache holds it once, so one pass may take out only one copy.
  save_pulses(path, {dup, keep, dup, added});
  // One copy of dup, and an alarm that a cancel has removed from the file.
  std::vector<PulseEntry> cache = {dup, keep, {"gone", now - 5}};

  std::optional<AlarmFileState> written;
  // Of the two due entries in the cache, dup is fired and "gone" is not, as the file no longer has
  // it: the count is 1, not 2.
  EXPECT_EQ(drain_due_into_cache(cache, "copies", path, &written), 1u);
  // The first dup leaves the file's list and the rest keep their order: dup, keep, dup, added
  // becomes keep, dup, added.
  const std::vector<PulseEntry> rest = {keep, dup, added};
  EXPECT_EQ(cache, rest);
  EXPECT_EQ(test::read_text(path), serialize_pulses(rest));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written, platform::file_state(path));
  auto rows = undelivered("copies");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].body.ends_with("): dup")) << rows[0].body;

  // The second copy fires in the next pass.
  EXPECT_EQ(drain_due_into_cache(cache, "copies", path), 1u);
  // The cache now holds the remaining dup, taken over from the file, so this pass fires it and
  // leaves the two future alarms.
  EXPECT_EQ(cache, (std::vector<PulseEntry>{keep, added}));
  EXPECT_EQ(undelivered("copies").size(), 2u);
}

// ---- Standard error of a firing pass, seen from a child process ----------

// args: id, mode ("broken-spool", "quiet", "empty", "trace"), due epoch,
// future epoch.
ZELK_TEST_CHILD(fire_stderr) {
  const std::string& id = args.at(0);
  const std::string& mode = args.at(1);
  std::int64_t due = std::stoll(args.at(2));
  std::int64_t future = std::stoll(args.at(3));
  fs::path path = pulse_file_path(id);
  // "quiet" and "trace" take the same path through this child; only the DRAV_TRACE set by
  // run_fire_child differs.
  if (mode == "broken-spool") {
    // A regular file where the perch should be: the spool cannot open.
    test::write_text(nestory_dir() / platform::path_from_utf8(id), "");
  }
  std::vector<PulseEntry> cache;
  // "empty" schedules nothing, so the pass gets an empty cache and the two epochs go unused.
  if (mode != "empty") {
    schedule_pulse(id, due, "ping");
    // Characters the trace has to escape, then one it prints as is. The NUL is added as a string
    // of its own because a literal would end at it.
    schedule_pulse(id, future,
                   "a\"b\\c\n\t\r" + std::string(1, '\0') +
                       "\x01\x7f\xc2\x85\xc3\xa9");
    cache = load_pulses(path).entries;
  }
  std::size_t fired = drain_due_into_cache(cache, id, path);
  std::fflush(stderr);
  // Both counts in one exit status: the units are the alarms fired, the tens those left. One fired
  // and one left give 11, none fired and two left give 20.
  return static_cast<int>(fired) + 10 * static_cast<int>(cache.size());
}

// What remains of one fire_stderr run, copied out before its temporary directory is removed.
// status is empty if the child did not start or ran past its limit.
struct FireRun {
  std::optional<int> status;
  std::string err;
  std::string file;
  std::vector<SpoolRow> rows;
};

FireRun run_fire_child(const std::string& mode, bool trace, std::int64_t due,
                       std::int64_t future) {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  platform::SpawnOptions options;
  options.set_env = {{"DRAV_HOME", platform::path_to_utf8(home)}};
  if (trace) {
    options.set_env.emplace_back("DRAV_TRACE", "1");
  } else {
    // The child inherits this process's environment, so a DRAV_TRACE set there must be taken out
    // for the quiet runs.
    options.unset_env = {"DRAV_TRACE"};
  }
  options.stderr_file = tmp.path() / "err.txt";
  FireRun run;
  auto child = test::spawn_child(
      "fire_stderr", {"f", mode, std::to_string(due), std::to_string(future)},
      options);
  if (!child) return run;
  run.status = child->wait_for(60s);
  if (!run.status) child->kill();
  run.err = test::read_text(options.stderr_file);
  run.file = test::read_text(home / "pulses" / "f.json");
  // In "broken-spool" a regular file stands at this path, so existence alone would not show that
  // there is a spool to list.
  if (mode != "broken-spool" && fs::exists(home / "nestory" / "f")) {
    auto rows = list_undelivered("f", home / "nestory");
    if (rows.ok()) run.rows = *rows;
  }
  return run;
}

TEST(FireOutput, BrokenSpoolReportsOnceAndKeepsTheEntry) {
  std::int64_t now = now_secs();
  // 100000 s is more than a day ahead, so the second alarm cannot become due however slowly the
  // child starts.
  FireRun r = run_fire_child("broken-spool", false, now - 5, now + 100000);
  EXPECT_EQ(r.status, 0 + 10 * 2);  // none fired, both left
  const std::string prefix = "[FIRE-ERROR] spool write failed for f: ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // More than the prefix and a newline, so some error text must follow the prefix.
  EXPECT_GT(r.err.size(), prefix.size() + 1) << "no error text: " << r.err;
  // The first newline is also the last character, hence exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1)
      << "not exactly one line: " << r.err;
  // Both alarms must still be in the file: a failed spool write may not cost the due one.
  EXPECT_NE(r.file.find("\"ping\""), std::string::npos) << r.file;
  EXPECT_NE(r.file.find("\"epoch\": " + std::to_string(now + 100000)),
            std::string::npos)
      << r.file;
}

TEST(FireOutput, WorkingSpoolWithoutTracePrintsNothing) {
  std::int64_t now = now_secs();
  FireRun r = run_fire_child("quiet", false, now - 5, now + 100000);
  // One fired, one left: 1 + 10 * 1.
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].from_id, "f");
  EXPECT_TRUE(r.rows[0].body.ends_with("): ping")) << r.rows[0].body;
}

TEST(FireOutput, EmptyCacheTracesExactlyTwoLines) {
  FireRun r = run_fire_child("empty", true, 0, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[DRAIN-DEBUG] called with 0 entries\n"
            "[DRAIN-DEBUG] cache empty, returning early\n");
}

TEST(FireOutput, TraceLinesOfAPass) {
  std::int64_t now = now_secs();
  std::int64_t due = now - 5, future = now + 100000;
  FireRun r = run_fire_child("trace", true, due, future);
  EXPECT_EQ(r.status, 11);
  // The clock reading in the second line is the child's; take it from there.
  const std::string head =
      "[DRAIN-DEBUG] called with 2 entries\n"
      "[DRAIN-DEBUG] now_secs()=";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  // The clock reading ends at the first comma after the head: from "now_secs()=1700000000,
  // entries" the substring is "1700000000".
  std::size_t comma = r.err.find(',', head.size());
  ASSERT_NE(comma, std::string::npos) << r.err;
  std::string clock = r.err.substr(head.size(), comma - head.size());
  ASSERT_FALSE(clock.empty());
  EXPECT_GE(std::stoll(clock), now) << r.err;
  // Control characters appear escaped: NUL as \x00, and U+0085, two bytes in the message, as the
  // single \x85. The letter after it stays as its UTF-8 bytes.
  EXPECT_EQ(r.err,
            head + clock + ", entries: [(" + std::to_string(due) +
                ", \"ping\"), (" + std::to_string(future) +
                ", \"a\\\"b\\\\c\\n\\t\\r\\x00\\x01\\x7f\\x85\xc3\xa9\")]\n"
                "[FIRE] epoch=" +
                std::to_string(due) + " target=" + local_rfc3339(due) +
                " message=ping\n"
                "[FIRE] spooled to f\n"
                "[DRAIN-DEBUG] fired=1, remaining=1\n");
}

// ---- Many schedulers against one firing process ---------------------------

constexpr int kSchedulers = 4;
// Together with kSchedulers this makes 4 * 250 = 1000 alarms.
constexpr int kPerScheduler = 250;

// args: id, prefix, count.
ZELK_TEST_CHILD(alarm_scheduler) {
  int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    // Already due when written, so the drainer can fire and rewrite the file while the schedulers
    // are still appending to it.
    schedule_pulse(args.at(0), now_secs() - 1,
                   args.at(1) + "-" + std::to_string(i));
  }
  return 0;
}

// Reloads, fires and writes back, as the poll loop does, until the
// schedulers have ended and the file holds nothing. 0, or 4 on time-out.
int drain_until_done(const std::string& id,
                     const std::function<bool()>& schedulers_done) {
  fs::path path = pulse_file_path(id);
  auto deadline = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    // Read the other way round, a scheduler could append its last alarm after the load and end
    // before the check; the loop would then return with that alarm still in the file.
    bool done = schedulers_done();  // before the load below
    std::vector<PulseEntry> cache = load_pulses(path).entries;
    if (done && cache.empty()) return 0;
    std::size_t fired = drain_due_into_cache(cache, id, path);
    // The returned list may hold alarms appended meanwhile: fire from it
    // directly, without a reload, as the next cycle would.
    fired += drain_due_into_cache(cache, id, path);
    // Checked once per cycle, after firing, so alarms that never leave the file end in status 4
    // rather than an endless loop.
    if (std::chrono::steady_clock::now() > deadline) return 4;
    if (fired == 0) std::this_thread::sleep_for(2ms);  // don't spin
  }
}

// args: id, path of the file that announces the schedulers' end.
ZELK_TEST_CHILD(alarm_drainer) {
  // The parent creates this file only after every scheduler has been waited for.
  fs::path done = platform::path_from_utf8(args.at(1));
  return drain_until_done(args.at(0), [&] { return fs::exists(done); });
}

// Every message "s<scheduler>-<i>" is in the spool exactly once, nothing
// else is, and the alarm file is empty.
void expect_each_fired_once(const std::string& id, const fs::path& home,
                            int schedulers, int per_scheduler) {
  auto rows = list_undelivered(id, home / "nestory");
  // Fatal only for this function: it returns here, and the calling test is marked failed.
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::map<std::string, int> seen;
  for (const auto& row : *rows) {
    auto colon = row.body.find("): ");
    ASSERT_NE(colon, std::string::npos) << row.body;
    // The text after the "): " that closes the header: a body ending in "): s0-7" is counted as
    // "s0-7".
    ++seen[row.body.substr(colon + 3)];
  }
  std::vector<std::string> lost, repeated;
  for (int s = 0; s < schedulers; ++s) {
    for (int i = 0; i < per_scheduler; ++i) {
      std::string message = "s" + std::to_string(s) + "-" + std::to_string(i);
      // A message that was never spooled gets a zero entry here and so counts as lost.
      int n = seen[message];
      if (n == 0) lost.push_back(message);
      if (n > 1) repeated.push_back(message);
    }
  }
  auto first = [](const std::vector<std::string>& v) {
    std::string out;
    // At most five names, to keep the failure message short when hundreds are missing.
    for (std::size_t i = 0; i < v.size() && i < 5; ++i) out += " " + v[i];
    return out;
  };
  EXPECT_TRUE(lost.empty())
      << lost.size() << " never fired, e.g." << first(lost);
  EXPECT_TRUE(repeated.empty())
      << repeated.size() << " fired twice, e.g." << first(repeated);
  // With nothing lost and nothing repeated, an equal total also rules out messages that no
  // scheduler sent.
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(schedulers * per_scheduler));
  EXPECT_EQ(
      test::read_text(home / "pulses" / platform::path_from_utf8(id + ".json")),
      "[]");
}

TEST(AlarmConcurrency, EveryScheduledAlarmFiresExactlyOnce) {
  TempDir tmp;
  platform::SpawnOptions options;
  options.set_env = {
      {"DRAV_HOME", platform::path_to_utf8(tmp.path() / "home")}};
  options.unset_env = {"DRAV_TRACE"};
  const std::string id = "crowd";
  fs::path done = tmp.path() / "schedulers-done";

  // Started before the schedulers, so that firing and appending overlap.
  auto drainer = test::spawn_child("alarm_drainer",
                                   {id, platform::path_to_utf8(done)}, options);
  ASSERT_TRUE(drainer);
  std::vector<std::unique_ptr<platform::ChildProcess>> schedulers;
  for (int s = 0; s < kSchedulers; ++s) {
    schedulers.push_back(test::spawn_child(
        "alarm_scheduler",
        {id, "s" + std::to_string(s), std::to_string(kPerScheduler)}, options));
    ASSERT_TRUE(schedulers.back());
  }
  // A scheduler that runs out of time yields no status, which differs from 0 and fails here too.
  for (auto& s : schedulers) EXPECT_EQ(s->wait_for(240s), 0);
  test::write_text(done, "");
  // Longer than the drainer's own 240 s, which also began earlier, so it can end with 4 by itself
  // before it is killed.
  auto drained = drainer->wait_for(250s);
  if (!drained) drainer->kill();
  ASSERT_EQ(drained, 0) << "4: the file never emptied";
  expect_each_fired_once(id, tmp.path() / "home", kSchedulers, kPerScheduler);
}

// The same between threads of one process, as a scheduler thread beside a
// poll loop has it: the file lock must exclude threads, not just processes.
TEST(AlarmConcurrency, ThreadsOfOneProcessToo) {
  // Set before any thread starts, as all of them find the alarm file through this one process-wide
  // variable.
  ScopedHome home;
  const std::string id = "threads";
  constexpr int kThreads = 3, kPerThread = 60;
  std::atomic<bool> done{false};
  // Written by the drainer thread and read only after its join, so it needs no atomic.
  int drained = -1;
  std::thread drainer(
      [&] { drained = drain_until_done(id, [&] { return done.load(); }); });
  std::vector<std::thread> schedulers;
  for (int s = 0; s < kThreads; ++s) {
    schedulers.emplace_back([&, s] {
      for (int i = 0; i < kPerThread; ++i) {
        schedule_pulse(id, now_secs() - 1,
                       "s" + std::to_string(s) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& t : schedulers) t.join();
  // Only after all schedulers are joined, and before the drainer's join, which would otherwise
  // wait until the loop times out.
  done = true;
  drainer.join();
  ASSERT_EQ(drained, 0) << "the file never emptied";
  // Here the scoped directory itself is the home, while the process test uses a "home" directory
  // below its temporary one.
  expect_each_fired_once(id, home.path(), kThreads, kPerThread);
}

}  // namespace
}  // namespace zelk
