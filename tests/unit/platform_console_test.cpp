// The platform seam: console interrupts and console output.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/platform-internal.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::u8path;

using test::ChildResult;
using test::run_child;

// ---- Children --------------------------------------------------------------

// Raises one console interrupt in this process only.
bool raise_interrupt(int n) {
#ifdef _WIN32
  // The child runs on a console of its own (see the test), so the event
  // reaches no other process. Only Ctrl-C: wine cannot send Ctrl-Break to a
  // whole console.
  (void)n;
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
  return std::raise(n == 0 ? SIGINT : SIGTERM) == 0;
#endif
}

std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto fn =
      reinterpret_cast<GetDescription>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR name = nullptr;
  if (!fn || FAILED(fn(::GetCurrentThread(), &name)) || !name) return "?";
  std::string text = platform::path_to_utf8(fs::path(name));
  ::LocalFree(name);
  return text;
#else
  std::string comm = test::read_text("/proc/thread-self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
#endif
}

// Installs the interrupt callback, raises two interrupts and reports the
// thread that ran the callback.
ZELK_TEST_CHILD(interrupt) {
  (void)args;
#ifdef _WIN32
  ::FreeConsole();
  if (!::AllocConsole()) return 10;
#endif
  std::atomic<int> calls{0};
  std::atomic<bool> on_main{false};
  std::string thread_name;
  auto main_id = std::this_thread::get_id();
  bool first = platform::install_interrupt_callback([&] {
    if (calls.load() == 0) thread_name = current_thread_name();
    if (std::this_thread::get_id() == main_id) on_main = true;
    ++calls;
  });
  bool second = platform::install_interrupt_callback([] {});
  if (!raise_interrupt(0)) return 11;
  bool one = test::wait_until([&] { return calls.load() == 1; }, 10s);
  if (!raise_interrupt(1)) return 12;
  bool two = test::wait_until([&] { return calls.load() == 2; }, 10s);
  std::printf("first=%d second=%d one=%d two=%d main=%d name=%s", first, second,
              one, two, on_main.load(), thread_name.c_str());
  return 0;
}

// On a console of its own with output code page 437, runs zelk with args
// and prints the console's output code page after zelk has ended.
ZELK_TEST_CHILD(console_code_page) {
#ifdef _WIN32
  ::FreeConsole();
  if (!::AllocConsole()) return 10;
  if (!::SetConsoleOutputCP(437)) return 15;
  std::string err;
  platform::SpawnOptions options;  // shares this console
  options.stdout_file = platform::path_from_utf8(args.at(0));
  options.stderr_file = options.stdout_file;
  auto zelk = platform::spawn(test::zelk_exe(), {args.begin() + 1, args.end()},
                              options, &err);
  if (!zelk) return 11;
  auto status = zelk->wait_for(30s);
  if (!status) return 12;
  std::printf("status=%d cp=%u", *status, ::GetConsoleOutputCP());
  return 0;
#else
  (void)args;
  return 10;
#endif
}

// Exits 0 when its standard output is not a terminal, 1 when it is.
ZELK_TEST_CHILD(output_is_terminal) {
  (void)args;
  return platform::standard_output_is_terminal() ? 1 : 0;
}

// ---- Console ---------------------------------------------------------------

// The null device is a character device, which the C runtime's _isatty takes
// for a terminal; only a console (or a POSIX terminal) is one.
TEST(PlatformConsole, NullDeviceAndFilesAreNoTerminal) {
  TempDir dir;
  const std::vector<fs::path> outputs = {
      kWindows ? fs::path("NUL") : fs::path("/dev/null"),
      dir.path() / u8path("out.txt"),
  };
  for (const auto& out : outputs) {
    platform::SpawnOptions options;
    options.stdout_file = out;
    options.stderr_file = dir.path() / u8path("err.txt");
    auto child = test::spawn_child("output_is_terminal", {}, options);
    ASSERT_TRUE(child) << out;
    auto status = child->wait_for(60s);
    if (!status) child->kill();
    EXPECT_EQ(status, std::optional<int>(0)) << out;
  }
}

// Colour codes go to pipes and files as they are, and to a console only
// when it interprets them; NO_COLOR turns them off everywhere.
TEST(PlatformConsole, ColourOnlyWhereItIsShownOrKeptAsBytes) {
  constexpr std::uint32_t kVt = platform::detail::kConsoleInterpretsEscapes;
  // ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT: a classic window.
  constexpr std::uint32_t kClassic = 0x0001 | 0x0002;
  struct Case {
    bool console;
    std::uint32_t mode;
    bool no_color;
    bool colour;
  };
  const Case cases[] = {
      {false, 0, false, true},               // pipe or file
      {false, 0, true, false},               // ... with NO_COLOR
      {true, kClassic, false, false},        // classic console window
      {true, 0, false, false},               // console, no flags at all
      {true, kClassic | kVt, false, true},   // terminal-capable console
      {true, kVt, false, true},              //
      {true, kClassic | kVt, true, false},   // ... with NO_COLOR
      {true, ~kVt, false, false},            // every other flag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::detail::colour_fits(c.console, c.mode, c.no_color),
              c.colour)
        << "console=" << c.console << " mode=" << c.mode
        << " no_color=" << c.no_color;
  }
  // NO_COLOR wins whatever this test's standard error is.
  EXPECT_FALSE(platform::colour_on_standard_error(true));
}

TEST(PlatformInterrupt, CallbackRunsOnItsOwnThreadOncePerEvent) {
  TempDir dir;
  platform::SpawnOptions options;
  options.no_window = true;  // Windows: the child makes a console of its own
  ChildResult r = run_child(dir, "interrupt", {}, options);
  if (kWindows && r.status == std::optional<int>(10))
    GTEST_SKIP() << "no console can be made here";
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
  EXPECT_EQ(r.out, "first=1 second=0 one=1 two=1 main=0 name=ctrl-c");
}

// zelk never changes the code page of the console, which it shares with the
// shell that started it.
TEST(PlatformConsole, OutputCodePageIsLeftAlone) {
  if (!kWindows) GTEST_SKIP() << "console code pages are Windows only";
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--version"}, 0},
      {{"bogus-command"}, 2},
  };
  for (const auto& [zelk_args, status] : cases) {
    std::vector<std::string> args{
        platform::path_to_utf8(dir.path() / u8path("zelk.out"))};
    args.insert(args.end(), zelk_args.begin(), zelk_args.end());
    platform::SpawnOptions options;
    options.no_window = true;  // the child makes a console of its own
    ChildResult r = run_child(dir, "console_code_page", args, options);
    if (r.status == std::optional<int>(10))
      GTEST_SKIP() << "no console can be made here";
    if (r.status == std::optional<int>(15))
      GTEST_SKIP() << "this console keeps its code page (wine's does)";
    ASSERT_EQ(r.status, std::optional<int>(0)) << zelk_args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "status=" + std::to_string(status) + " cp=437")
        << zelk_args[0];
  }
}

}  // namespace
}  // namespace zelk
