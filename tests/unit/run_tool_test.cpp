// Helper tools run with a time limit: output and status of a tool that ends,
// and a tool past its limit ended together with everything it started (a
// launcher that starts the real program and waits, as git's often is).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "platform/platform.h"
#ifdef _WIN32
#include "platform/win32_internal.h"
#endif
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Writes its pid to the file args[0], then waits to be ended.
ZELK_TEST_CHILD(hang) {
  write_text(platform::path_from_utf8(args.at(0)),
             std::to_string(platform::current_pid()));
  std::this_thread::sleep_for(120s);
  return 0;
}

// A launcher: starts "hang" (pid to the file args[1]) as its own child,
// writes its own pid to the file args[0], and hangs as well.
ZELK_TEST_CHILD(launcher) {
  std::string err;
  auto child = platform::spawn(*platform::current_exe_path(),
                               {"--child", "hang", args.at(1)}, {}, &err);
  if (!child) return 2;
  write_text(platform::path_from_utf8(args.at(0)),
             std::to_string(platform::current_pid()));
  std::this_thread::sleep_for(120s);
  return 0;
}

ZELK_TEST_CHILD(tool_output) {
  std::string text;
  for (const auto& a : args) text += a + "\n";
  if (!platform::write_standard_output(text, nullptr)) return 3;
  return 7;
}

std::string exe_text() {
  return platform::path_to_utf8(*platform::current_exe_path());
}

TEST(RunTool, GivesTheStatusAndTheOutput) {
  std::string err;
  auto run = platform::run_tool(
      exe_text(), {"--child", "tool_output", "a b", "\xc3\xa4"}, 60s, &err);
  ASSERT_TRUE(run) << err;
  EXPECT_EQ(run->status, 7);
  EXPECT_EQ(run->out, "a b\n\xc3\xa4\n");
}

// Ends a process that a failed test left behind.
void end_leftover(std::uint32_t pid) {
#ifdef _WIN32
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

std::uint32_t pid_in(const fs::path& file) {
  std::string text = read_text(file);
  return text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
}

TEST(RunTool, ATimeOutEndsTheToolAndWhatItStarted) {
  TempDir dir;
  const fs::path tool_pid = dir.path() / "tool.pid",
                 child_pid = dir.path() / "child.pid";
  // Long enough for wine to start both processes before it runs out.
  constexpr auto kLimit = 10s;
  std::string err;
  auto run = platform::run_tool(exe_text(),
                                {"--child", "launcher",
                                 platform::path_to_utf8(tool_pid),
                                 platform::path_to_utf8(child_pid)},
                                kLimit, &err);
  EXPECT_FALSE(run);
  EXPECT_NE(err.find("no result within 10000 ms"), std::string::npos) << err;
  const std::uint32_t tool = pid_in(tool_pid), child = pid_in(child_pid);
  ASSERT_NE(tool, 0u) << "the tool never started its child within the limit";
  ASSERT_NE(child, 0u);
  const bool tool_gone =
      wait_until([&] { return !platform::process_alive(tool); }, 10s);
  const bool child_gone =
      wait_until([&] { return !platform::process_alive(child); }, 10s);
  EXPECT_TRUE(tool_gone) << "the tool was left running";
  EXPECT_TRUE(child_gone) << "the tool's child was left running";
  if (!tool_gone) end_leftover(tool);
  if (!child_gone) end_leftover(child);
}

#ifdef _WIN32
// A host's job that sets UI limits refuses to take our job inside it: the
// tool still runs, outside the host's job where it may leave, else without
// a job of its own; only a tool that cannot be created fails.
TEST(RunTool, WithoutItsOwnJobRatherThanNotAtAll) {
  using platform::win32::next_tool_start;
  using platform::win32::ToolStart;
  using platform::win32::ToolStartStep;
  const struct {
    ToolStart tried;
    ToolStartStep failed;
    std::optional<ToolStart> next;
  } cases[] = {
      {ToolStart::kInOwnJob, ToolStartStep::kAssign, ToolStart::kBrokenAway},
      {ToolStart::kInOwnJob, ToolStartStep::kCreate, std::nullopt},
      {ToolStart::kBrokenAway, ToolStartStep::kCreate, ToolStart::kWithoutJob},
      {ToolStart::kBrokenAway, ToolStartStep::kAssign, ToolStart::kWithoutJob},
      {ToolStart::kWithoutJob, ToolStartStep::kCreate, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tool_start(c.tried, c.failed), c.next)
        << "tried " << static_cast<int>(c.tried) << ", failed at "
        << static_cast<int>(c.failed);
  }
  // Every chain of failures ends: at most three attempts.
  int attempts = 1;
  for (auto how = std::optional<ToolStart>(ToolStart::kInOwnJob);
       (how = next_tool_start(*how, ToolStartStep::kAssign));)
    ++attempts;
  EXPECT_EQ(attempts, 3);
}
#endif

}  // namespace
}  // namespace zelk::test
