// The platform seam: file locks, between threads and processes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "test_support.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::u8path;

// ---- Children --------------------------------------------------------------

// Adds 1 to the decimal counter in args[1], args[2] times, each time under
// the lock file args[0]; the read, the pause and the write make lost updates
// likely whenever two lockers overlap.
void locked_increments(const fs::path& lock, const fs::path& counter,
                       int times) {
  for (int i = 0; i < times; ++i) {
    std::string err;
    auto held = platform::lock_file(lock, &err);
    if (!held) {
      ADD_FAILURE() << "lock_file: " << err;
      return;
    }
    std::string text = test::read_text(counter);
    int value = text.empty() ? 0 : std::stoi(text);
    std::this_thread::yield();
    std::this_thread::sleep_for(1ms);
    test::write_text(counter, std::to_string(value + 1));
  }
}

ZELK_TEST_CHILD(lock_counter) {
  locked_increments(u8path(args.at(0)), u8path(args.at(1)),
                    std::stoi(args.at(2)));
  return 0;
}

// ---- Locks -----------------------------------------------------------------

TEST(PlatformLock, SecondLockerWaitsUntilRelease) {
  TempDir dir;
  fs::path lock = dir.path() / u8path("lock");
  std::string err;
  auto first = platform::lock_file(lock, &err);
  ASSERT_TRUE(first) << err;
  EXPECT_TRUE(fs::exists(lock)) << "the lock file is created";
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    std::string e;
    auto held = platform::lock_file(lock, &e);
    EXPECT_TRUE(held) << e;
    acquired = true;
  });
  EXPECT_FALSE(test::wait_until([&] { return acquired.load(); }, 300ms))
      << "second locker got the lock while the first held it";
  first.reset();
  EXPECT_TRUE(test::wait_until([&] { return acquired.load(); }, 20s));
  second.join();
  EXPECT_TRUE(fs::exists(lock)) << "the lock file stays";
}

TEST(PlatformLock, TryLockGivesUpAfterItsWaitAndTakesAFreedLock) {
  TempDir dir;
  fs::path lock = dir.path() / u8path("lock");
  std::string err;
  auto first = platform::lock_file(lock, &err);
  ASSERT_TRUE(first) << err;

  for (auto wait : {0ms, 100ms}) {
    std::string e;
    auto start = std::chrono::steady_clock::now();
    auto held = platform::try_lock_file(lock, wait, &e);
    EXPECT_FALSE(held) << "taken while held, wait " << wait.count() << " ms";
    EXPECT_TRUE(e.empty()) << "a time-out is not an error: " << e;
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  }

  // Let go while a second locker waits: it gets the lock within its wait.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    first.reset();
  });
  std::string e;
  auto held = platform::try_lock_file(lock, 10s, &e);
  release.join();
  EXPECT_TRUE(held) << e;

  // A path that cannot be opened is an error with its text.
  auto bad = platform::try_lock_file(
      dir.path() / u8path("missing") / u8path("lock"), 0ms, &e);
  EXPECT_FALSE(bad);
  EXPECT_FALSE(e.empty());
}

TEST(PlatformLock, SerialisesReadModifyWriteAcrossThreadsAndProcesses) {
  TempDir dir;
  fs::path lock = dir.path() / u8path("lock");
  fs::path counter = dir.path() / u8path("counter");
  constexpr int kTimes = 40;
  auto child =
      test::spawn_child("lock_counter", {platform::path_to_utf8(lock),
                                         platform::path_to_utf8(counter),
                                         std::to_string(kTimes)});
  ASSERT_TRUE(child);
  std::thread t1(locked_increments, lock, counter, kTimes);
  std::thread t2(locked_increments, lock, counter, kTimes);
  t1.join();
  t2.join();
  EXPECT_EQ(child->wait_for(60s), std::optional<int>(0));
  EXPECT_EQ(test::read_text(counter), std::to_string(3 * kTimes));
}

}  // namespace
}  // namespace zelk
