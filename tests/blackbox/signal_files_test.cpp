// Sign-off and commune files seen by a running listener: the real zelk
// executable (or, for the working-directory case, the real poll loop in a
// child of this test binary) in a private home, started in a project
// directory whose ".claude" directory the tests drop files into.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/nestory.h"
#include "common/registry.h"
#include "test_support.h"
#include "zelk/events.h"
#include "zelk/poll.h"
#include "zelk/signal_files.h"

namespace zelk {
// Found by GoogleTest through argument-dependent lookup.
void PrintTo(const SignalFile& f, std::ostream* os) {
  *os << "(" << f.kind << ", " << f.path << ")";
}
}  // namespace zelk

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly
const std::string kCycleTrace = "[POLL-DEBUG] deadline:";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  ASSERT_TRUE(fs::remove(p, ec)) << p << ": " << ec.message();
}

// The event the companion should get for a file, from its resolved path.
std::string drop_event(const std::string& kind, const fs::path& file,
                       const std::string& from) {
  auto resolved = platform::resolved_path(file);
  EXPECT_TRUE(resolved) << file;
  return file_drop_event(kind, path_text(resolved.value_or(file)), from);
}

TEST(NewSignalFiles, EachAppearanceOnce) {
  const SignalFile c{"commune", "/p/.claude/a-commune.md"};
  const SignalFile s{"signoff", "/p/.claude/a-signoff.md"};
  struct Step {
    std::vector<SignalFile> found;
    std::vector<SignalFile> fresh;
  };
  const Step steps[] = {
      {{c, s}, {c, s}}, {{c, s}, {}},
      {{s}, {}},      // the commune file went away ...
      {{c, s}, {c}},  // ... and came back
      {{}, {}},         {{s}, {s}},
  };
  std::set<std::string> seen;
  int n = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(new_signal_files(seen, step.found), step.fresh) << "step " << n;
    std::set<std::string> expected;
    for (const auto& f : step.found) expected.insert(f.path);
    EXPECT_EQ(seen, expected) << "step " << n++;
  }

  // Two kinds resolving to one file count as one seen entry.
  std::set<std::string> one;
  const SignalFile same{"signoff", c.path};
  EXPECT_EQ(new_signal_files(one, {c, same}), std::vector<SignalFile>{c});
  EXPECT_EQ(one.size(), 1u);
}

class ScanSignalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(real_ / ".claude");
    for (const char* name : {"a-signoff.md", "a-commune.md", "b-commune.md"})
      write_text(real_ / ".claude" / name, "");
  }
  std::vector<SignalFile> expected() const {
    auto resolved = [](const fs::path& p) {
      return path_text(platform::resolved_path(p).value_or(fs::path()));
    };
    return {{"commune", resolved(real_ / ".claude" / "a-commune.md")},
            {"signoff", resolved(real_ / ".claude" / "a-signoff.md")}};
  }
  TempDir t_;
  fs::path real_ = t_.path() / "real";
};

TEST_F(ScanSignalFiles, ResolvedPathsInKindOrder) {
  EXPECT_TRUE(scan_signal_files(t_.path(), "a").empty());  // no ".claude"
  auto want = expected();
  EXPECT_EQ(scan_signal_files(real_, "a"), want);
  EXPECT_TRUE(want[0].path.ends_with("/real/.claude/a-commune.md"))
      << want[0].path;
}

TEST_F(ScanSignalFiles, ReachedThroughALinkKeepTheirResolvedNames) {
  std::error_code ec;
  fs::create_directory_symlink(real_, t_.path() / "link", ec);
  if (ec) GTEST_SKIP() << "cannot create a directory link: " << ec.message();
  EXPECT_EQ(scan_signal_files(t_.path() / "link", "a"), expected());
}

// A file that keeps still is not resolved (opened) again: its recorded path
// text stands until its look by name changes.
TEST_F(ScanSignalFiles, ResolvedOnlyWhenAFileAppearsOrChanges) {
  const fs::path commune = real_ / ".claude" / "a-commune.md";
  const auto want = expected();
  SignalLooks looks;
  ASSERT_EQ(scan_signal_files(real_, "a", looks), want);
  ASSERT_EQ(looks.size(), 2u);
  // Marks the recorded texts: a scan that resolved again would drop them.
  for (auto& [path, look] : looks) look.path += "#kept";
  auto kept = want;
  for (auto& f : kept) f.path += "#kept";
  EXPECT_EQ(scan_signal_files(real_, "a", looks), kept);

  // More bytes: a new look, resolved anew.
  write_text(commune, "changed");
  EXPECT_EQ(scan_signal_files(real_, "a", looks),
            (std::vector<SignalFile>{want[0], kept[1]}));
  // Gone, it is forgotten; back, it is resolved again.
  remove_file(commune);
  EXPECT_EQ(scan_signal_files(real_, "a", looks),
            std::vector<SignalFile>{kept[1]});
  EXPECT_EQ(looks.size(), 1u);
  write_text(commune, "");
  EXPECT_EQ(scan_signal_files(real_, "a", looks),
            (std::vector<SignalFile>{want[0], kept[1]}));
}

class SignalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_ / ".claude");
    fs::create_directories(elsewhere_);
  }
  platform::SpawnOptions env(const fs::path& cwd) const {
    platform::SpawnOptions o;
    o.set_env = {{"DRAV_HOME", platform::path_to_utf8(home_)},
                 {"USERPROFILE", platform::path_to_utf8(dir_.path())},
                 {"DRAV_TRACE", "1"}};  // one trace line per cycle
    o.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER",
                   "ZELK_SESSION_ID", "LOCALAPPDATA"};
    o.cwd = cwd;
    return o;
  }
  // "poll <id>" started in cwd, once it accepts messages.
  std::unique_ptr<ZelkProcess> start_listener(const std::string& id,
                                              const fs::path& cwd) {
    auto p = std::make_unique<ZelkProcess>(
        dir_.path(), std::vector<std::string>{"poll", id, "--poll-ms", "100"},
        env(cwd));
    EXPECT_TRUE(wait_until([&] { return cycles(*p) > 0; }, kLimit))
        << "listener " << id << " never cycled; stderr: " << p->err();
    return p;
  }
  static std::size_t cycles(const ZelkProcess& p) {
    return count_of(p.err(), kCycleTrace);
  }
  // Waits until p has begun n more cycles, so a file dropped before the call
  // has been looked at.
  static void wait_cycles(const ZelkProcess& p, std::size_t n) {
    std::size_t target = cycles(p) + n;
    ASSERT_TRUE(wait_until([&] { return cycles(p) >= target; }, kLimit))
        << "stderr: " << p.err();
  }
  fs::path signal_file(const std::string& id, const std::string& kind) const {
    return project_ / ".claude" /
           platform::path_from_utf8(id + "-" + kind + ".md");
  }
  fs::path perch(const std::string& id) const {
    return home_ / "nestory" / platform::path_from_utf8(id);
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path project_ = dir_.path() / "project";
  fs::path elsewhere_ = dir_.path() / "elsewhere";
};

TEST_F(SignalFiles, RunningCompanionGetsOneEventPerAppearance) {
  auto companion = start_listener("sf1-psyche", elsewhere_);
  auto listener = start_listener("sf1", project_);
  fs::path commune = signal_file("sf1", "commune");
  write_text(commune, "hi");
  const std::string event = drop_event("commune", commune, "sf1");

  ASSERT_TRUE(companion->wait_for_stdout(event, kLimit))
      << "listener: " << listener->err() << "\ncompanion: " << companion->err();
  wait_cycles(*listener, 3);
  EXPECT_EQ(count_of(companion->out(), event), 1u) << companion->out();

  // Gone for a while, then back: a second appearance.
  remove_file(commune);
  wait_cycles(*listener, 2);
  write_text(commune, "again");
  ASSERT_TRUE(wait_until([&] { return count_of(companion->out(), event) == 2; },
                         kLimit))
      << companion->out();
  wait_cycles(*listener, 3);
  EXPECT_EQ(companion->out(), event + "\n" + event + "\n");
  EXPECT_EQ(listener->out(), "");  // the listener's own agent sees nothing
  EXPECT_TRUE(present(commune));    // never removed by the listener
}

TEST_F(SignalFiles, AbsentCompanionFindsTheEventsInItsSpool) {
  auto listener = start_listener("sf2", project_);
  fs::path commune = signal_file("sf2", "commune");
  write_text(commune, "");
  wait_cycles(*listener, 3);
  remove_file(commune);
  wait_cycles(*listener, 2);
  write_text(commune, "");
  wait_cycles(*listener, 3);
  fs::path signoff = signal_file("sf2", "signoff");
  write_text(signoff, "");
  ASSERT_EQ(listener->wait(kLimit), 0) << listener->err();
  EXPECT_EQ(count_of(listener->err(), "STOP:sf2 (signoff dropped)"), 1u);

  // The companion delivers its spool at start-up.
  auto companion = std::make_unique<ZelkProcess>(
      dir_.path(),
      std::vector<std::string>{"poll", "sf2-psyche", "--deliver-once"},
      env(elsewhere_));
  ASSERT_EQ(companion->wait(kLimit), 0) << companion->err();
  std::string commune_event = drop_event("commune", commune, "sf2");
  EXPECT_EQ(companion->out(), commune_event + "\n" + commune_event + "\n" +
                                  drop_event("signoff", signoff, "sf2") + "\n");
}

TEST_F(SignalFiles, BothFilesInOneCycleCommuneThenSignOff) {
  auto companion = start_listener("sf3-psyche", elsewhere_);
  fs::path commune = signal_file("sf3", "commune");
  fs::path signoff = signal_file("sf3", "signoff");
  write_text(commune, "");
  write_text(signoff, "");

  ZelkProcess listener(dir_.path(), {"poll", "sf3", "--poll-ms", "100"},
                       env(project_));
  ASSERT_EQ(listener.wait(kLimit), 0) << listener.err();
  const std::string expected = drop_event("commune", commune, "sf3") + "\n" +
                               drop_event("signoff", signoff, "sf3") + "\n";
  EXPECT_TRUE(companion->wait_for_stdout(expected, kLimit))
      << "listener: " << listener.err() << "\ncompanion: " << companion->err();
  EXPECT_EQ(companion->out(), expected);

  // The STOP line is the last thing, after a single cycle.
  std::string err = listener.err();
  const std::string stop = "\x1b[36m\u2716 STOP:sf3 (signoff dropped)\x1b[0m\n";
  ASSERT_GE(err.size(), stop.size()) << err;
  EXPECT_EQ(err.substr(err.size() - stop.size()), stop) << err;
  EXPECT_EQ(count_of(err, kCycleTrace), 0u) << "the check runs before the wait";
  EXPECT_EQ(listener.out(), "");

  // Withdrawn and cleaned; the files stay.
  for (const char* name : {"ready", ".idle-ready", ".has-messages"})
    EXPECT_FALSE(present(perch("sf3") / name)) << name;
  EXPECT_FALSE(lookup_agent_address("sf3", home_ / "nestory"));
  EXPECT_TRUE(present(commune));
  EXPECT_TRUE(present(signoff));
}

// Runs the poll loop on a thread, then moves this process elsewhere once the
// test says so. Arguments: id, go file, directory to move to.
ZELK_TEST_CHILD(loop_then_move) {
  PollOptions options;
  options.id = args.at(0);
  options.poll_ms = 100;
  std::thread([options] { poll_loop(options); }).detach();
  fs::path go = platform::path_from_utf8(args.at(1));
  if (!wait_until([&] { return present(go); }, 60s)) return 3;
  fs::current_path(platform::path_from_utf8(args.at(2)));
  fs::path moved = go;
  moved += ".moved";
  write_text(moved, "");
  std::this_thread::sleep_for(120s);  // the loop ends the process
  return 4;
}

TEST_F(SignalFiles,
       ChangingDirectoryAfterStartUpDoesNotMoveTheSignalDirectory) {
  fs::path go = dir_.path() / "go";
  platform::SpawnOptions options = env(project_);
  options.stdout_file = dir_.path() / "child.out";
  options.stderr_file = dir_.path() / "child.err";
  auto child = spawn_child(
      "loop_then_move",
      {"sf4", platform::path_to_utf8(go), platform::path_to_utf8(elsewhere_)},
      options);
  ASSERT_TRUE(child);
  auto child_cycles = [&] {
    return count_of(read_text(options.stderr_file), kCycleTrace);
  };
  ASSERT_TRUE(wait_until([&] { return child_cycles() > 0; }, kLimit))
      << read_text(options.stderr_file);

  write_text(go, "");
  ASSERT_TRUE(
      wait_until([&] { return present(dir_.path() / "go.moved"); }, kLimit));
  // A sign-off in the new working directory is not looked at ...
  fs::create_directories(elsewhere_ / ".claude");
  write_text(elsewhere_ / ".claude" / "sf4-signoff.md", "");
  std::size_t target = child_cycles() + 3;
  ASSERT_TRUE(wait_until([&] { return child_cycles() >= target; }, kLimit));
  EXPECT_FALSE(child->wait_for(0ms)) << read_text(options.stderr_file);

  // ... the one in the start-up directory is.
  write_text(signal_file("sf4", "signoff"), "");
  auto status = child->wait_for(kLimit);
  if (!status) child->kill();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      count_of(read_text(options.stderr_file), "STOP:sf4 (signoff dropped)"),
      1u);
}

}  // namespace
}  // namespace zelk::test
