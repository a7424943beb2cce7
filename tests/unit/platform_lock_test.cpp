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

// Takes the owner lock args[0], names itself with args[1] and sleeps until
// it is killed.
ZELK_TEST_CHILD(owner_lock_holder) {
  std::string err;
  auto held = platform::take_owner_lock(u8path(args.at(0)), 10s, &err);
  if (!held || !held->set_content(args.at(1), &err)) return 3;
  std::this_thread::sleep_for(300s);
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

// ---- Owner locks -----------------------------------------------------------

TEST(PlatformOwnerLock, HeldUntilItsHolderDiesWithItsNameReadableMeanwhile) {
  TempDir dir;
  const fs::path lock = dir.path() / u8path("owner.lock");
  std::string err;
  using State = platform::OwnerLockState;
  // A look at a missing file finds it free and creates nothing.
  EXPECT_EQ(platform::owner_lock_state(lock, &err), State::kFree) << err;
  EXPECT_FALSE(fs::exists(lock));

  auto holder = test::spawn_child("owner_lock_holder",
                                  {platform::path_to_utf8(lock), "4242 t-1\n"});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_text(lock) == "4242 t-1\n"; }, 20s))
      << "the holder's name cannot be read while it holds the lock";
  // Looks neither wait nor disturb the holder; a taker gives up in time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(platform::owner_lock_state(lock, &err), State::kHeld) << err;
  }
  auto start = std::chrono::steady_clock::now();
  std::string e;
  EXPECT_FALSE(platform::take_owner_lock(lock, 100ms, &e));
  EXPECT_TRUE(e.empty()) << "a time-out is not an error: " << e;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Killed, it holds nothing any more.
  holder->kill();
  EXPECT_TRUE(holder->wait_for(20s));
  EXPECT_TRUE(test::wait_until(
      [&] { return platform::owner_lock_state(lock, &err) == State::kFree; },
      20s))
      << err;

  // Taken here: a second handle of this process is refused too, and the
  // content is replaced whole.
  auto mine = platform::take_owner_lock(lock, 5s, &e);
  ASSERT_TRUE(mine) << e;
  EXPECT_FALSE(platform::take_owner_lock(lock, 0ms, &e));
  ASSERT_TRUE(mine->set_content("7 t-2\n", &e)) << e;
  EXPECT_EQ(test::read_text(lock), "7 t-2\n");
  EXPECT_EQ(platform::owner_lock_state(lock, &err), State::kHeld);
  mine.reset();
  EXPECT_EQ(platform::owner_lock_state(lock, &err), State::kFree);

  // A path below a missing directory is free; one below a file cannot be
  // taken.
  EXPECT_EQ(platform::owner_lock_state(
                dir.path() / u8path("missing") / u8path("owner.lock"), &err),
            State::kFree);
  test::write_text(dir.path() / u8path("file"), "");
  EXPECT_FALSE(platform::take_owner_lock(
      dir.path() / u8path("file") / u8path("owner.lock"), 0ms, &e));
  EXPECT_FALSE(e.empty());
}

}  // namespace
}  // namespace zelk
