// Ctrl-C (SIGINT on POSIX) ends a running listener in an orderly way:
// TERMINATED, "ready" removed, exit status 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cstring>
#endif

#include "common/registry.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // wine starts processes slowly

#ifdef _WIN32
BOOL WINAPI swallow_console_event(DWORD) { return TRUE; }
#endif

// Windows: on a console of its own, starts "zelk poll <id>" (args: dir,
// home, id) on the same console, sends Ctrl-C to the console once the
// listener is idle, and prints the listener's exit status.
ZELK_TEST_CHILD(ctrl_c_listener) {
#ifdef _WIN32
  ::FreeConsole();
  if (!::AllocConsole()) return 10;
  // The event reaches every process on the console; this one stays.
  if (!::SetConsoleCtrlHandler(swallow_console_event, TRUE)) return 11;
  const fs::path dir = platform::path_from_utf8(args.at(0));
  const std::string& home = args.at(1);
  const std::string& id = args.at(2);
  platform::SpawnOptions options;
  options.set_env = {{"DRAV_HOME", home}};
  options.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER",
                       "DRAV_TRACE"};
  options.cwd = dir;
  ZelkProcess listener(dir, {"poll", id, "--poll-ms", "100"}, options);
  const fs::path idle =
      platform::path_from_utf8(home) / "nestory" / id / ".idle-ready";
  if (!wait_until([&] { return fs::exists(idle); }, kLimit)) return 12;
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 13;
  auto status = listener.wait(kLimit);
  std::fputs(listener.err().c_str(), stderr);
  if (!status) return 14;
  std::printf("status=%d", *status);
  return 0;
#else
  (void)args;
  return 10;
#endif
}

TEST(Interrupt, CtrlCEndsTheListenerWithTerminated) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::string id = "intr";
  std::string status_text, err;
#ifdef _WIN32
  platform::SpawnOptions options;
  options.no_window = true;  // the child makes a console of its own
  options.stdout_file = dir.path() / "child.out";
  options.stderr_file = dir.path() / "child.err";
  auto child = spawn_child(
      "ctrl_c_listener",
      {platform::path_to_utf8(dir.path()), platform::path_to_utf8(home), id},
      options);
  ASSERT_TRUE(child);
  auto child_status = child->wait_for(60s);
  if (!child_status) child->kill();
  if (child_status == std::optional<int>(10))
    GTEST_SKIP() << "no console can be made here";
  ASSERT_EQ(child_status, std::optional<int>(0))
      << read_text(options.stderr_file);
  status_text = read_text(options.stdout_file);
  err = read_text(options.stderr_file);
#else
  platform::SpawnOptions options;
  options.set_env = {{"DRAV_HOME", platform::path_to_utf8(home)}};
  options.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER",
                       "DRAV_TRACE"};
  options.cwd = dir.path();
  ZelkProcess listener(dir.path(), {"poll", id, "--poll-ms", "100"}, options);
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(home / "nestory" / id / ".idle-ready"); },
      kLimit))
      << listener.err();
  ASSERT_EQ(::kill(static_cast<pid_t>(listener.pid()), SIGINT), 0);
  auto status = listener.wait(kLimit);
  ASSERT_TRUE(status) << listener.err();
  status_text = "status=" + std::to_string(*status);
  err = listener.err();
#endif
  EXPECT_EQ(status_text, "status=0");
  EXPECT_NE(err.find("\x1b[36m\u2716 TERMINATED:intr\x1b[0m\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(home / "nestory" / id / "ready"));
}

#ifndef _WIN32
// SIGTERM, and SIGHUP (what a closed terminal sends, the console-close
// event's counterpart), end the listener as Ctrl-C does.
TEST(Interrupt, TerminateAndHangUpEndTheListenerLikeCtrlC) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const std::string id = "intr";
    platform::SpawnOptions options =
        zelk_env(home, dir.path(), dir.path(), Trace::off);
    ZelkProcess listener(dir.path(), {"poll", id, "--poll-ms", "100"}, options);
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(home / "nestory" / id / ".idle-ready"); },
        kLimit))
        << listener.err();
    ASSERT_TRUE(lookup_agent_pid(id, home / "nestory"));
    ASSERT_EQ(::kill(static_cast<pid_t>(listener.pid()), sig), 0);
    EXPECT_EQ(listener.wait(kLimit), 0) << listener.err();
    EXPECT_EQ(listener.err(),
              status_line(kCheckMark, "READY:intr (drav v" ZELK_VERSION ")") +
                  status_line(kCrossMark, "TERMINATED:intr"));
    EXPECT_FALSE(fs::exists(home / "nestory" / id / "ready"));
    EXPECT_FALSE(lookup_agent_pid(id, home / "nestory"))
        << "the registry row was left";
  }
}
#endif

}  // namespace
}  // namespace zelk::test
