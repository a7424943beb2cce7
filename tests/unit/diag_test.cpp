#include "common/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ZELK_TEST_CHILD(diag_lines) {
  (void)args;
  print_status(kCheck, "READY:x");
  print_status(kCross, "TERMINATED:x");
  print_warning("Failed to bind: denied");
  write_stderr("[FIRE] plain trace line\n");
  return write_stdout("stdout only\n").ok() ? 0 : 3;
}

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 300;
// Length without the line feed. All writers together produce 4 * 300 * 301 = 361200 bytes.
constexpr std::size_t kLineBytes = 300;

ZELK_TEST_CHILD(diag_threads) {
  (void)args;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, because the loop changes it while the threads already run.
    writers.emplace_back([w] {
      // A line holds one letter only, a for writer 0 up to d for writer 3, so a foreign byte in it
      // shows that two writes were mixed.
      std::string line(kLineBytes, static_cast<char>('a' + w));
      line += '\n';
      for (int i = 0; i < kLinesPerWriter; ++i) write_stderr(line);
    });
  }
  // Destroying a joinable std::thread ends the process, and returning earlier could lose lines.
  for (auto& t : writers) t.join();
  return 0;
}

ZELK_TEST_CHILD(diag_interrupt) {
  (void)args;
#ifdef _WIN32
  // A console of its own, so the Ctrl-C event reaches no other process.
  ::FreeConsole();
  // Status 10 is what the test turns into a skip.
  if (!::AllocConsole()) return 10;
#endif
  auto flag = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_handler(flag);
#ifdef _WIN32
  // raise() would only run the C runtime's signal handler; a console event
  // goes through the console control handlers as a real Ctrl-C does.
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 11;
#else
  std::raise(SIGINT);
#endif
  // The flag is polled because Windows runs console handlers on a thread of their own, so it may
  // still be false when the call above returns.
  return test::wait_until([&] { return flag->load(); }, 10s) ? 0 : 3;
}

// Ctrl-C while a wait on the loop's waker runs (args[0] "ignoring": in a
// process that was started ignoring Ctrl-C, as CREATE_NEW_PROCESS_GROUP
// leaves it on Windows): the wait ends at once, with the flag already set,
// and every later wait too.
ZELK_TEST_CHILD(diag_interrupt_wakes) {
#ifdef _WIN32
  ::FreeConsole();
  if (!::AllocConsole()) return 10;
  if (args.at(0) == "ignoring" && !::SetConsoleCtrlHandler(nullptr, TRUE)) {
    return 11;
  }
#else
  (void)args;
#endif
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto waker = platform::make_waker();
  if (!waker) return 2;
  install_interrupt_handler(flag, waker);
  std::string err;
  auto socket = platform::tcp_listen_loopback(1, &err);
  if (!socket) return 3;
  std::thread interrupter([] {
    std::this_thread::sleep_for(200ms);  // into the wait below, most likely
#ifdef _WIN32
    (void)::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
    std::raise(SIGINT);
#endif
  });
  const auto start = std::chrono::steady_clock::now();
  const bool pending = socket->wait_pending(30000, waker.get());
  const auto took = std::chrono::steady_clock::now() - start;
  const bool set = flag->load();
  interrupter.join();
  if (pending) return 4;
  if (took > 10s) return 5;  // not woken: the wait ran to its end
  if (!set) return 6;        // woken before the flag was set
  const auto again = std::chrono::steady_clock::now();
  (void)socket->wait_pending(30000, waker.get());
  if (std::chrono::steady_clock::now() - again > 10s) return 7;
  return 0;
}

struct ChildOutput {
  // Empty when the child did not start or did not end in time, so comparing it with 0 fails in
  // those cases too.
  std::optional<int> status;
  std::string out, err;
};

ChildOutput run_child(const std::string& name,
                      platform::SpawnOptions options = {},
                      const std::vector<std::string>& args = {}) {
  TempDir tmp;
  options.stdout_file = tmp.path() / "out.txt";
  options.stderr_file = tmp.path() / "err.txt";
  ChildOutput result;
  auto child = test::spawn_child(name, args, options);
  if (!child) return result;
  result.status = child->wait_for(60s);
  if (!result.status) child->kill();
  result.out = test::read_text(options.stdout_file);
  result.err = test::read_text(options.stderr_file);
  return result;
}

TEST(Diag, StatusAndWarningLinesAreExactBytes) {
  ChildOutput r = run_child("diag_lines");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "\x1b[36m\xe2\x9c\x93 READY:x\x1b[0m\n"
            "\x1b[36m\xe2\x9c\x96 TERMINATED:x\x1b[0m\n"
            "\x1b[31m\xe2\x9a\xa0 Failed to bind: denied\x1b[0m\n"
            "[FIRE] plain trace line\n");
  EXPECT_EQ(r.out, "stdout only\n");
}

TEST(Diag, LinesFromManyThreadsNeverInterleave) {
  ChildOutput r = run_child("diag_threads");
  ASSERT_EQ(r.status, 0);
  std::vector<int> per_writer(kWriters, 0);
  std::size_t start = 0;
  while (start < r.err.size()) {
    std::size_t end = r.err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string line = r.err.substr(start, end - start);
    // Also guarantees that line[0] below exists.
    ASSERT_EQ(line.size(), kLineBytes) << "line at byte " << start;
    int writer = line[0] - 'a';
    ASSERT_TRUE(writer >= 0 && writer < kWriters) << "line at byte " << start;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos)
        << "mixed line at byte " << start;
    ++per_writer[static_cast<std::size_t>(writer)];
    start = end + 1;
  }
  // Exact counts catch lines that were lost whole, which the checks in the loop cannot see.
  EXPECT_EQ(per_writer, std::vector<int>(kWriters, kLinesPerWriter));
}

TEST(Diag, TraceSwitchIsReadOnEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Unset, empty and exactly "0" mean off; any other value here means on, even "00" and "false".
  // The last "0" follows values that switch tracing on, so a result remembered from an earlier
  // call would fail.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},  {"0", false},    {"1", true},
      {"yes", true},         {"00", true}, {"false", true}, {"0", false},
  };
  // The environment belongs to the whole process, so the earlier value is put back after the loop
  // for later tests.
  auto saved = platform::get_env("DRAV_TRACE");
  for (const auto& c : cases) {
    std::string err;
    if (c.value) {
      ASSERT_TRUE(platform::set_env("DRAV_TRACE", *c.value, &err)) << err;
    } else {
      platform::unset_env("DRAV_TRACE");
    }
    EXPECT_EQ(trace_enabled(), c.on)
        << "DRAV_TRACE=" << (c.value ? "\"" + *c.value + "\"" : "(unset)");
  }
  std::string err;
  if (saved) {
    platform::set_env("DRAV_TRACE", *saved, &err);
  } else {
    platform::unset_env("DRAV_TRACE");
  }
}

TEST(Diag, InterruptStoresTrueIntoTheFlag) {
  platform::SpawnOptions options;
  options.no_window = true;  // Windows: the child makes a console of its own
  ChildOutput r = run_child("diag_interrupt", options);
  if (test::kWindows && r.status == std::optional<int>(10))
    GTEST_SKIP() << "no console can be made here";
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Diag, InterruptEndsAWaitOnTheWakerAtOnce) {
  // Windows: "ignoring" is what a process started with
  // CREATE_NEW_PROCESS_GROUP inherits; the handler must still see Ctrl-C.
  for (const char* start : {"plain", "ignoring"}) {
    SCOPED_TRACE(start);
    platform::SpawnOptions options;
    options.no_window = true;
    ChildOutput r = run_child("diag_interrupt_wakes", options, {start});
    if (test::kWindows && r.status == std::optional<int>(10))
      GTEST_SKIP() << "no console can be made here";
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
}  // namespace zelk
