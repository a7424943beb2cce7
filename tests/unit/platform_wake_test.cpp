// The platform seam: wakers, and the waits they cut short (a wait for a
// connection, a write to a standard output that takes nothing).
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/platform-internal.h"
#include "test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wait that a wake-up did not end runs this long.
constexpr int kLongWaitMs = 30000;
constexpr auto kAtOnce = 10s;  // far below kLongWaitMs, above any hiccup

TEST(Waker, EndsAWaitForAConnectionAtOnceAndForGood) {
  std::string err;
  auto socket = platform::tcp_listen_loopback(1, &err);
  ASSERT_TRUE(socket) << err;
  auto waker = platform::make_waker();
  ASSERT_TRUE(waker);
  EXPECT_FALSE(waker->woken());
  // Not woken: the wait runs to its time.
  EXPECT_FALSE(socket->wait_pending(50, waker.get()));

  std::thread waking([&] {
    std::this_thread::sleep_for(200ms);  // into the wait below, most likely
    waker->wake();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(socket->wait_pending(kLongWaitMs, waker.get()));
  EXPECT_LT(Clock::now() - start, kAtOnce);
  waking.join();
  EXPECT_TRUE(waker->woken());

  // Woken stays woken, for every later wait, a second wake changing nothing.
  waker->wake();
  for (int i = 0; i < 3; ++i) {
    const auto again = Clock::now();
    EXPECT_FALSE(socket->wait_pending(kLongWaitMs, waker.get()));
    EXPECT_LT(Clock::now() - again, kAtOnce);
  }
}

TEST(Waker, LeavesAPendingConnectionToAWaitThatIsNotWoken) {
  std::string err;
  auto socket = platform::tcp_listen_loopback(1, &err);
  ASSERT_TRUE(socket) << err;
  auto address = socket->local_address(&err);
  ASSERT_TRUE(address) << err;
  const auto port = static_cast<std::uint16_t>(
      std::stoi(address->substr(address->rfind(':') + 1)));
  auto waker = platform::make_waker();
  ASSERT_TRUE(waker);
  auto peer = platform::tcp_connect("127.0.0.1", port, 5000ms, &err);
  ASSERT_TRUE(peer) << err;
  EXPECT_TRUE(socket->wait_pending(kLongWaitMs, waker.get()));
  // Woken, the wait says so even with the connection still pending: the
  // caller is ending.
  waker->wake();
  EXPECT_FALSE(socket->wait_pending(kLongWaitMs, waker.get()));
}

// A child whose standard output is a pipe that nobody reads: it writes
// far more than the pipe holds with write_standard_output_or_give_up and
// reports on standard error how the write came out. args[0]: "waker" (woken
// from another thread during the write), "give_up" (the check says stop),
// "small" (a text the pipe holds), "closed" (the pipe's reader is gone).
ZELK_TEST_CHILD(stuck_output) {
  const std::string how = args.at(0);
#ifdef _WIN32
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 4096)) return 2;
  if (!::SetStdHandle(STD_OUTPUT_HANDLE, write_end)) return 3;
  if (how == "closed") ::CloseHandle(read_end);
#else
  int fds[2];
  if (::pipe(fds) != 0) return 2;
  if (::dup2(fds[1], STDOUT_FILENO) < 0) return 3;
  if (how == "closed") ::close(fds[0]);
#endif
  auto waker = platform::make_waker();
  if (!waker) return 4;
  std::thread waking;
  if (how == "waker") {
    waking = std::thread([&] {
      std::this_thread::sleep_for(300ms);  // into the write, most likely
      waker->wake();
    });
  }
  int asked = 0;
  auto give_up = [&] {
    ++asked;
    return how == "give_up";
  };
  const std::string text = how == "small" ? std::string("one line\n")
                                          : std::string(4 << 20, 'x');
  std::string err;
  const auto start = Clock::now();
  const auto result = platform::write_standard_output_or_give_up(
      text, waker.get(), give_up, &err);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start);
  if (waking.joinable()) waking.join();
  const char* name = result == platform::OutputWrite::kWritten  ? "written"
                     : result == platform::OutputWrite::kFailed ? "failed"
                                                                : "given up";
  std::fprintf(stderr, "%s after %lld ms, asked %d%s%s\n", name,
               static_cast<long long>(took.count()), asked,
               err.empty() ? "" : ": ", err.c_str());
  return 0;
}

TEST(StandardOutput, AWriteThatTakesNothingEndsOnAWakeOrAStopCheck) {
  struct Case {
    const char* how;
    const char* outcome;
  };
  for (const Case& c : {Case{"waker", "given up"}, Case{"give_up", "given up"},
                        Case{"small", "written"}, Case{"closed", "failed"}}) {
    SCOPED_TRACE(c.how);
    test::TempDir dir;
    auto r = test::run_child(dir, "stuck_output", {c.how});
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find(" after ")), c.outcome) << r.err;
    // Ended by the wake or the check, not by the child's time limit.
    const auto ms = std::stoll(r.err.substr(r.err.find(" after ") + 7));
    EXPECT_LT(ms, 10000) << r.err;
  }
}

TEST(ConsoleEvent, OnlyTheEndingsTheSystemForcesCarryATimeLimit) {
  using platform::detail::ConsoleEvent;
  struct Case {
    ConsoleEvent event;
    bool session_zero;
    bool interrupt;
    bool forced;
  };
  const Case cases[] = {
      {ConsoleEvent::kCtrlC, false, true, false},
      {ConsoleEvent::kCtrlC, true, true, false},
      {ConsoleEvent::kCtrlBreak, false, true, false},
      {ConsoleEvent::kClose, false, true, true},
      {ConsoleEvent::kClose, true, true, true},
      {ConsoleEvent::kShutdown, false, true, true},
      {ConsoleEvent::kShutdown, true, true, true},
      {ConsoleEvent::kLogoff, false, true, true},
      // In session 0 every user's sign-out arrives; none is ours.
      {ConsoleEvent::kLogoff, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "event " << static_cast<int>(c.event)
                                      << ", session 0: " << c.session_zero);
    const auto action =
        platform::detail::console_event_action(c.event, c.session_zero);
    EXPECT_EQ(action.interrupt, c.interrupt);
    ASSERT_EQ(action.forced_end.has_value(), c.forced);
    // The system's limit, and room for the ending once the waits end.
    if (c.forced) {
      EXPECT_EQ(*action.forced_end, 5000ms);
      EXPECT_LT(platform::kEndingReserve, *action.forced_end);
    }
  }
}

TEST(ConsoleEvent, WaitsEndBeforeAForcedEndLeavingTheEndingItsTime) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration deadline;
    std::optional<Clock::duration> forced_end;
    Clock::duration limit;
  };
  const Case cases[] = {
      {5s, std::nullopt, 5s},           // no forced end: as asked
      {15s, 5s, 5s - platform::kEndingReserve},  // a recipient's answer: cut
      {1s, 5s, 1s},  // ends before it anyway
      {5s - platform::kEndingReserve, 5s, 5s - platform::kEndingReserve},
      {3s, 1s, 1s - platform::kEndingReserve},  // already too late: at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "deadline " << c.deadline.count() << ", forced end "
                 << (c.forced_end ? c.forced_end->count() : -1));
    std::optional<Clock::time_point> forced;
    if (c.forced_end) forced = t0 + *c.forced_end;
    EXPECT_EQ(platform::detail::wait_limit(t0 + c.deadline, forced),
              t0 + c.limit);
  }
  // No close, logoff or shutdown has reached this process.
  EXPECT_FALSE(platform::forced_end_time());
  const auto later = Clock::now() + 1h;
  EXPECT_EQ(platform::before_forced_end(later), later);
}

}  // namespace
}  // namespace zelk
