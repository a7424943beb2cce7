// The platform seam: processes and starting children.
#include "platform/platform-internal.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/win32_internal.h"
#endif
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::u8path;

using test::ChildResult;
using test::run_child;

// ---- Children --------------------------------------------------------------

ZELK_TEST_CHILD(exit_with) { return std::stoi(args.at(0)); }

// Each argument as "<length>:<text>\n", so empty and odd arguments show.
ZELK_TEST_CHILD(echo_args) {
  for (const auto& a : args) std::printf("%zu:%s\n", a.size(), a.c_str());
  return 0;
}

// Reports its directory, the named variables, its standard input; writes a
// line to stderr; ends with 23.
ZELK_TEST_CHILD(report) {
  // The error_code overload does not throw: if the directory cannot be read, the line comes out as
  // a bare "cwd=" and the parent's comparison fails on it.
  std::error_code ec;
  std::printf("cwd=%s\n", platform::path_to_utf8(fs::current_path(ec)).c_str());
  for (const auto& name : args) {
    // The optional keeps a variable set to nothing apart from a missing one: "NAME=" for the
    // first, "NAME unset" for the second. The temporary string built for printf lives until the
    // end of that call, so its c_str() stays valid.
    auto v = platform::get_env(name);
    std::printf("%s%s\n", name.c_str(), v ? ("=" + *v).c_str() : " unset");
  }
  std::string in;
  char buf[256];
  // Reads until end of file, so this child finishes only if its standard input ends; one left open
  // with no data would hold it here.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin))
    in.append(buf, n);
  std::printf("stdin=%s\n", in.c_str());
  std::fputs("to-stderr\n", stderr);
  return 23;
}

// Runs until the file args[0] exists (at most a minute).
ZELK_TEST_CHILD(wait_for_file) {
  // The limit ends a child whose parent never creates the file. It then returns 1, which a parent
  // expecting 0 sees as a failure.
  bool seen = test::wait_until(
      [&] { return fs::exists(platform::path_from_utf8(args.at(0))); }, 60s);
  return seen ? 0 : 1;
}

ZELK_TEST_CHILD(exit_skipping_atexit) {
  // Static because atexit takes a plain function pointer: the lambda may capture nothing and can
  // reach only variables of static storage.
  static std::string marker = args.at(0);
  std::atexit([] { test::write_text(u8path(marker), "atexit ran"); });
  // Standard output is redirected here, so without a newline or a flush the text still sits in the
  // stdio buffer when exit_process is called.
  std::fputs("buffered, no newline", stdout);
  platform::exit_process(3);
}

// Lists the descriptors open in this process besides the standard ones.
ZELK_TEST_CHILD(open_fds) {
  (void)args;
  std::vector<std::string> names;
  // The iterator holds a descriptor of its own on the directory while it lists, so that one shows
  // up in the result as well.
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    names.push_back(platform::path_to_utf8(e.path().filename()));
  // Directory order is unspecified. The sort is by text, which matches numeric order for one-digit
  // descriptors but would put "10" before "2".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) std::printf("%s ", n.c_str());
  return 0;
}

// ---- Processes
// -----------------------------------------------------------------

TEST(PlatformProcess, AliveWhileRunningAndNotAfterItEnded) {
  EXPECT_TRUE(platform::process_alive(platform::current_pid()));
  EXPECT_FALSE(platform::process_alive(0));
  TempDir dir;
  // The child runs until this file appears, so the checks before it is written look at a process
  // that is certain not to have finished its work.
  fs::path release = dir.path() / u8path("release");
  auto child =
      test::spawn_child("wait_for_file", {platform::path_to_utf8(release)});
  ASSERT_TRUE(child);
  std::uint32_t pid = child->pid();
  EXPECT_NE(pid, platform::current_pid());
  EXPECT_TRUE(platform::process_alive(pid));
  EXPECT_EQ(child->wait_for(0ms), std::nullopt) << "still waiting for the file";
  test::write_text(release, "");
  EXPECT_EQ(child->wait_for(60s), std::optional<int>(0));
  // Comes after wait_for has collected the status: an ended child that nobody has waited for still
  // occupies its pid on POSIX systems.
  EXPECT_FALSE(platform::process_alive(pid));
}

TEST(PlatformProcess, WatchSeesTheEndBeforeTheParentReapsAndNotEarlier) {
  using Watch = std::unique_ptr<platform::ProcessWatch>;
  struct Case {
    const char* name;
    // A plain function pointer is enough since the lambdas below capture nothing; it lets one loop
    // run the same steps over each way of opening a watch.
    Watch (*open)(std::uint32_t pid);
  };
  const Case cases[] = {
      {"the system's",
       [](std::uint32_t pid) { return platform::watch_process(pid); }},
      {"by pid alone",
       [](std::uint32_t pid) -> Watch {
         // Built directly, so the polling watch is exercised whatever watch_process would choose
         // on this system.
         return std::make_unique<platform::detail::PollingProcessWatch>(pid);
       }},
#ifdef _WIN32
      // Without SYNCHRONIZE every wait fails: the watch must poll instead
      // of reading the failure as the end.
      {"on a handle whose waits fail",
       [](std::uint32_t pid) -> Watch {
         HANDLE h =
             ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
         // Also the path for pid 0 at the end of the loop: OpenProcess refuses it, and the caller
         // still needs a watch to ask.
         if (h == nullptr) return platform::watch_process(pid);
         return platform::win32::watch_process_handle(
             platform::win32::UniqueHandle(h), pid);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path release = dir.path() / u8path("release");
    auto child =
        test::spawn_child("wait_for_file", {platform::path_to_utf8(release)});
    ASSERT_TRUE(child);
    Watch watch = c.open(child->pid());
    EXPECT_FALSE(watch->wait_for_end(50ms));
    test::write_text(release, "");
    // The parent has not waited for the child yet, so on POSIX the ended process may still be in
    // the table under its pid. The watch has to count that as ended, or it would run to its limit.
    EXPECT_TRUE(watch->wait_for_end(60s));
    // Exited by then, so a wait that does not block gets its status.
    EXPECT_EQ(child->wait_for(0ms), std::optional<int>(0));
    // Asked again after the child was reaped: the answer must stay "ended" once its pid no longer
    // belongs to it.
    EXPECT_TRUE(watch->wait_for_end(0ms));
    EXPECT_TRUE(c.open(0)->wait_for_end(0ms)) << "no process: ended";
  }
}

#ifdef _WIN32
// A failed start in the shared form and in the hand-off's fixed words, from
// one table of steps.
TEST(PlatformProcess, StartErrorsNameTheFailedCall) {
  using platform::win32::StartStep;
  // Taken from the system at run time, so the expected texts hold in whatever language it reports
  // errors.
  const std::string message =
      platform::win32::win_error_text(ERROR_FILE_NOT_FOUND);
  // The two attribute list steps share one text in the first form and differ in the second. For
  // kCreate the first form carries the program and the system's message, the second just the
  // number: ERROR_FILE_NOT_FOUND is 2, hence "err=2".
  const struct {
    StartStep step;
    std::string shared, handoff;
  } cases[] = {
      {StartStep::kAttributeSize,
       "InitializeProcThreadAttributeList: " + message,
       "InitializeProcThreadAttributeList size probe failed"},
      {StartStep::kAttributeInit,
       "InitializeProcThreadAttributeList: " + message,
       "InitializeProcThreadAttributeList init failed"},
      {StartStep::kAttributeUpdate, "UpdateProcThreadAttribute: " + message,
       "UpdateProcThreadAttribute failed"},
      {StartStep::kCreate, "CreateProcessW(C:\\x.exe): " + message,
       "CreateProcessW failed (err=2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::win32::start_error_text(c.step, ERROR_FILE_NOT_FOUND,
                                                "C:\\x.exe"),
              c.shared);
    EXPECT_EQ(
        platform::win32::handoff_start_error_text(c.step, ERROR_FILE_NOT_FOUND),
        c.handoff);
  }
}

// What each wait and exit-code result says about a watched process.
TEST(PlatformProcess, OnlyASignalledHandleOrAnExitCodeIsAnEnding) {
  using platform::win32::EndReading;
  // A failed wait says nothing about the process, so it must read as unknown: taking it for an
  // ending would report a running process as gone.
  const struct {
    DWORD result;
    EndReading reading;
  } waits[] = {
      {WAIT_OBJECT_0, EndReading::kEnded},
      {WAIT_TIMEOUT, EndReading::kRunning},
      {WAIT_FAILED, EndReading::kUnknown},
      {WAIT_ABANDONED, EndReading::kUnknown},
      {WAIT_IO_COMPLETION, EndReading::kUnknown},
  };
  for (const auto& w : waits) {
    EXPECT_EQ(platform::win32::reading_of_wait(w.result), w.reading)
        << "wait result " << w.result;
  }
  // The code counts only if the call succeeded: a 0 beside ok=false is no exit status.
  // STILL_ACTIVE is what the system gives for a process that has not ended, so with ok=true it
  // reads as running.
  const struct {
    bool ok;
    DWORD code;
    EndReading reading;
  } codes[] = {
      {true, 0, EndReading::kEnded},
      {true, 42, EndReading::kEnded},
      {true, STILL_ACTIVE, EndReading::kRunning},
      {false, 0, EndReading::kUnknown},
      {false, STILL_ACTIVE, EndReading::kUnknown},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(platform::win32::reading_of_exit_code(c.ok, c.code), c.reading)
        << "ok=" << c.ok << " code=" << c.code;
  }
  // OpenProcess gives this error for a pid that names no process, whereas a denied access means
  // there may well be one that we cannot look at.
  EXPECT_EQ(platform::win32::reading_of_open_failure(ERROR_INVALID_PARAMETER),
            EndReading::kEnded);
  EXPECT_EQ(platform::win32::reading_of_open_failure(ERROR_ACCESS_DENIED),
            EndReading::kUnknown);
}
#endif

TEST(PlatformProcess, KilledChildEndsAndIsNotAlive) {
  TempDir dir;
  // Nobody creates this file, and the child's own limit is 60 s, so an end within the 30 s wait
  // below comes from the kill.
  auto child = test::spawn_child(
      "wait_for_file", {platform::path_to_utf8(dir.path() / u8path("never"))});
  ASSERT_TRUE(child);
  child->kill();
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  // A death by signal is reported the way shells do it, as 128 plus the signal number, here 137.
  // Windows has no such rule, so there any nonzero status will do.
  if (!kWindows) {
    EXPECT_EQ(*status, 128 + 9) << "SIGKILL";
  }
  EXPECT_FALSE(platform::process_alive(child->pid()));
  child->kill();  // after the end: harmless
}

TEST(PlatformProcess, TableShowsUsAndOurChild) {
  TempDir dir;
  fs::path release = dir.path() / u8path("release");
  auto child =
      test::spawn_child("wait_for_file", {platform::path_to_utf8(release)});
  ASSERT_TRUE(child);
  auto table = platform::process_table();
  // Released as soon as the table is taken and before the assertions, so the child can end even if
  // one of them leaves the test early.
  test::write_text(release, "");
  ASSERT_TRUE(table);
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  std::string exe_name = platform::path_to_utf8(exe->filename());
  // Without these flags a table lacking either process would pass, since the checks in the loop
  // would simply not run.
  bool self = false, kid = false;
  for (const auto& e : *table) {
    if (e.pid == platform::current_pid()) {
      self = true;
      EXPECT_EQ(e.exe_name, exe_name);
      EXPECT_NE(e.parent_pid, e.pid);
    }
    if (e.pid == child->pid()) {
      kid = true;
      EXPECT_EQ(e.parent_pid, platform::current_pid());
      // Children are this same test binary started again, so both entries carry one name.
      EXPECT_EQ(e.exe_name, exe_name);
    }
  }
  EXPECT_TRUE(self);
  EXPECT_TRUE(kid);
  EXPECT_EQ(child->wait_for(60s), std::optional<int>(0));
}

TEST(PlatformProcess, CurrentExePathNamesThisTestBinary) {
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::is_regular_file(*exe)) << *exe;
  // The stem drops an extension such as ".exe", so one name fits all systems. Renaming the test
  // binary means changing it here too.
  EXPECT_EQ(platform::path_to_utf8(exe->stem()), "platform_process_test");
}

TEST(PlatformProcess, ExitProcessFlushesButSkipsAtexit) {
  TempDir dir;
  fs::path marker = dir.path() / u8path("atexit-marker");
  ChildResult r =
      run_child(dir, "exit_skipping_atexit", {platform::path_to_utf8(marker)});
  EXPECT_EQ(r.status, std::optional<int>(3));
  EXPECT_EQ(r.out, "buffered, no newline");
  EXPECT_FALSE(fs::exists(marker)) << test::read_text(marker);
}

TEST(PlatformSpawn, EnvironmentDirectoryStreamsAndStatus) {
  TempDir dir;
  // A space and a two-byte UTF-8 letter, so the directory has to pass through spawn and back
  // through the child's report undamaged.
  fs::path cwd = dir.path() / u8path("work dir \xC3\xA9");
  fs::create_directories(cwd);
  fs::path in = dir.path() / u8path("in.txt");
  test::write_text(in, "from the stdin file");
  ScopedEnv inherited("ZELK_PT_INHERITED", "kept");
  ScopedEnv removed("ZELK_PT_REMOVED", "should vanish");
  ScopedEnv replaced("ZELK_PT_REPLACED", "old");
  platform::SpawnOptions options;
  // One new variable outside ASCII, one that overrides the parent's value, and one set to nothing,
  // which must arrive as set and not as missing.
  options.set_env = {{"ZELK_PT_NEW", "n\xC3\xA9w value"},
                     {"ZELK_PT_REPLACED", "new"},
                     {"ZELK_PT_EMPTY", ""}};
  options.unset_env = {"ZELK_PT_REMOVED"};
  options.stdin_file = in;
  options.cwd = cwd;
  ChildResult r =
      run_child(dir, "report",
                {"ZELK_PT_INHERITED", "ZELK_PT_REMOVED", "ZELK_PT_REPLACED",
                 "ZELK_PT_NEW", "ZELK_PT_EMPTY"},
                options);
  EXPECT_EQ(r.status, std::optional<int>(23));
  std::error_code ec;
  // The child reports the directory as the system resolved it, so links on the way to the
  // temporary directory have to be resolved here as well.
  std::string expected_cwd = platform::path_to_utf8(fs::canonical(cwd, ec));
  EXPECT_EQ(r.out, "cwd=" + expected_cwd +
                       "\n"
                       "ZELK_PT_INHERITED=kept\n"
                       "ZELK_PT_REMOVED unset\n"
                       "ZELK_PT_REPLACED=new\n"
                       "ZELK_PT_NEW=n\xC3\xA9w value\n"
                       "ZELK_PT_EMPTY=\n"
                       "stdin=from the stdin file\n");
  EXPECT_EQ(r.err, "to-stderr\n");
  // The parent keeps none of the redirection files open.
  std::vector<fs::path> files;
  // Collected first and removed afterwards, because it is unspecified whether a running directory
  // iterator notices entries that vanish.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // The stdin file and the child's two output files; the work directory is not a regular file and
  // does not count.
  EXPECT_EQ(files.size(), 3u);
  // On Windows removing a file normally fails while a handle to it is open, which is how a leaked
  // one shows. On Linux the removal succeeds either way.
  for (const auto& f : files)
    EXPECT_TRUE(fs::remove(f, ec)) << f << ": " << ec.message();
}

TEST(PlatformSpawn, DefaultsGiveEmptyStdinAndTheParentsDirectory) {
  TempDir dir;
  // With no stdin_file the child must still meet end of file at once, or its read loop would not
  // finish. No names are passed, so no variable lines stand between the two expected ones.
  ChildResult r = run_child(dir, "report", {});
  EXPECT_EQ(r.status, std::optional<int>(23));
  std::error_code ec;
  EXPECT_EQ(r.out, "cwd=" + platform::path_to_utf8(fs::current_path(ec)) +
                       "\nstdin=\n");
}

TEST(PlatformSpawn, ArgumentsSurviveQuoting) {
  TempDir dir;
  // Windows passes one command line that the child splits again, and backslashes count differently
  // before a quote. An argument with a space and two trailing backslashes needs four of them
  // before its closing quote, or the quote is taken as text. The wildcards and the lone apostrophe
  // would be altered by a shell.
  const std::vector<std::string> args = {"",
                                         "plain",
                                         "two words",
                                         "tab\there",
                                         "quote\"inside",
                                         "\"",
                                         "\\\"",
                                         "back\\slash",
                                         "trailing\\",
                                         "trailing two\\\\",
                                         "\\\\server\\share\\",
                                         "mixed \\\"q\\\" \\",
                                         "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                         "*?",
                                         "a'b"};
  ChildResult r = run_child(dir, "echo_args", args);
  EXPECT_EQ(r.status, std::optional<int>(0));
  std::string expected;
  // Sizes are bytes, not characters: the accented word with the emoji is 3 + 2 + 1 + 4 = 10, so
  // its line starts with "10:", and the empty argument gives "0:".
  for (const auto& a : args)
    expected += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(PlatformSpawn, ExitStatusesAndMissingProgram) {
  TempDir dir;
  // 255 is the largest status that fits the eight bits POSIX passes to a parent.
  for (int status : {0, 1, 42, 255}) {
    ChildResult r = run_child(dir, "exit_with", {std::to_string(status)});
    EXPECT_EQ(r.status, std::optional<int>(status));
  }
  std::string err;
  auto none =
      platform::spawn(dir.path() / u8path("no-such-program"), {}, {}, &err);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(err.empty());
  platform::SpawnOptions bad_cwd;
  bad_cwd.cwd = dir.path() / u8path("no-such-dir");
  // Cleared so that the text of the first failure cannot satisfy the check on the second.
  err.clear();
  // The program itself exists, so what fails is the directory, and spawn has to report it as a
  // null child instead of leaving it to an exit status.
  EXPECT_EQ(platform::spawn(*platform::current_exe_path(), {}, bad_cwd, &err),
            nullptr);
  EXPECT_FALSE(err.empty());
}

TEST(PlatformSpawn, ConcurrentSpawnsKeepTheirOwnFiles) {
  TempDir dir;
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; what is captured
    // by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique to one spawn: thread 2, round 1 gives "2-1", the file "out-2-1" and the content
        // "3:2-1". Output that lands in another child's file makes a comparison fail.
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        platform::SpawnOptions o;
        o.stdout_file = dir.path() / u8path("out-" + tag);
        auto child = test::spawn_child("echo_args", {tag}, o);
        // The order matters: a null child is not dereferenced, and the file is read only after its
        // writer has ended with 0.
        if (!child || child->wait_for(60s) != std::optional<int>(0) ||
            test::read_text(o.stdout_file) !=
                std::to_string(tag.size()) + ":" + tag + "\n")
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PlatformSpawn, ChildGetsOnlyItsStandardDescriptors) {
  if (kWindows) GTEST_SKIP() << "descriptor listing is Linux-only";
  TempDir dir;
  std::string err;
  // The listener, the lock and the stream below are all open in the parent during the spawn, so an
  // inherited one would add a number to the child's list.
  auto listener = platform::tcp_listen_loopback(1, &err);
  auto lock = platform::lock_file(dir.path() / u8path("lock"), &err);
  ASSERT_TRUE(listener && lock) << err;
  // Opened by the standard library and not through the platform functions, so it shows that the
  // child is also rid of descriptors the platform code did not open.
  std::ifstream held(dir.path() / u8path("lock"));
  ChildResult r = run_child(dir, "open_fds", {});
  EXPECT_EQ(r.status, std::optional<int>(0));
  // 0-2 and the descriptor of the listing itself.
  EXPECT_EQ(r.out, "0 1 2 3 ");
}

}  // namespace
}  // namespace zelk
