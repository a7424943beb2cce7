// The platform seam: files and file identity.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "platform/platform-internal.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::u8path;

// ---- Files
// -------------------------------------------------------------------

TEST(PlatformFiles, CreatePrivateDirectoriesNestedAndPrivate) {
  TempDir dir;
  fs::path deep = dir.path() / u8path("a") / u8path("b\xC3\xA9") / u8path("c");
  std::string err;
  ASSERT_TRUE(platform::create_private_directories(deep, &err)) << err;
  EXPECT_TRUE(fs::is_directory(deep));
  // A second call on the finished tree has nothing to create and must still succeed, so callers
  // needn't check for the directory first.
  ASSERT_TRUE(platform::create_private_directories(deep, &err))
      << "existing directory: " << err;
  if (!kWindows) {
    // Every level the call had to make is checked, since a parent left open to others would not
    // show in the mode of the last one.
    for (const fs::path& p :
         {dir.path() / u8path("a"), deep.parent_path(), deep}) {
      auto perms = fs::status(p).permissions();
      EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << p;
    }
  }
  fs::path file = dir.path() / u8path("file");
  test::write_text(file, "x");
  err.clear();
  // A regular file stands where a parent directory is needed, so creation can't go on. The call
  // must return false with a text in err.
  EXPECT_FALSE(
      platform::create_private_directories(file / u8path("sub"), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(platform::create_private_directories(file, &err))
      << "a file is not a directory";
}

TEST(PlatformFiles, ConcurrentCreationOfOneTreeSucceedsEverywhere) {
  // The outcome of a race differs from run to run, so it is tried on a fresh tree several times.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    fs::path deep = dir.path() / u8path("p") / u8path("q") / u8path("r") /
                    u8path("s") / u8path("t");
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Each thread counts itself in and then spins until all eight have arrived, so that their
        // first steps overlap. For each of the five levels one thread may win, and the others then
        // find a directory they didn't make; that has to count as success, or failures goes above
        // 0.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        std::string err;
        if (!platform::create_private_directories(deep, &err)) ++failures;
      });
    }
    // The threads use deep, ready and failures by reference, so they must end before the counts
    // are read and before the round's variables go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_TRUE(fs::is_directory(deep));
  }
}

TEST(PlatformFiles, FileIdentityFollowsTheFileNotTheName) {
  TempDir dir;
  fs::path a = dir.path() / u8path("a"), b = dir.path() / u8path("b");
  test::write_text(a, "one");
  test::write_text(b, "two");
  auto ida = platform::file_identity(a);
  ASSERT_TRUE(ida);
  EXPECT_EQ(platform::file_identity(a), ida) << "same file twice";
  EXPECT_TRUE(platform::sync_file(a));
  EXPECT_EQ(test::read_text(a), "one") << "sync_file leaves the content";
  // Both files exist at this moment, so their identities have to differ. If a were removed first,
  // the system could give its number to the new file.
  auto idb = platform::file_identity(b);
  ASSERT_TRUE(idb);
  EXPECT_NE(*ida, *idb);
  fs::rename(b, a);  // a is now the file that was b
  // The name a now gives the identity b had before, and the name b gives none: the identity moved
  // with the file.
  EXPECT_EQ(platform::file_identity(a), idb);
  EXPECT_EQ(platform::file_identity(b), std::nullopt);
  EXPECT_EQ(platform::file_identity(dir.path() / u8path("missing")),
            std::nullopt);
  std::string err;
  EXPECT_FALSE(platform::sync_file(dir.path() / u8path("missing"), &err));
  EXPECT_FALSE(err.empty());
}

// Sets a file's modification time to whole seconds since 1970.
bool set_mtime(const fs::path& path, std::int64_t secs) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A FILETIME counts steps of 100 ns from 1601, so a second is 10000000 steps and the added
  // constant is the distance from 1601 to 1970. For secs = 1000000000 the sum is
  // 126444736000000000, which the next line splits into its low and high 32 bits.
  const auto ticks =
      static_cast<std::uint64_t>(secs * 10000000 + 116444736000000000LL);
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &t) != 0;
  ::CloseHandle(h);
  return ok;
#else
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{static_cast<time_t>(secs), 0},
                             {static_cast<time_t>(secs), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Nanoseconds since 1970 run out in 2262; a file dated later (ext4 and NTFS
// both allow it) reads as the latest time there is, not as an overflow.
TEST(PlatformFiles, ModificationTimeBeyondTheNanosecondRangeIsHeldAtItsEnd) {
  TempDir dir;
  const fs::path f = dir.path() / u8path("f");
  test::write_text(f, "x");
  ASSERT_TRUE(set_mtime(f, 1000000000));
  auto state = platform::file_state(f);
  ASSERT_TRUE(state);
  // 10^18 ns still fits: the largest 64-bit value is about 9.22 * 10^18.
  EXPECT_EQ(state->mtime_ns, 1000000000LL * 1000000000LL);
  ASSERT_TRUE(set_mtime(f, 10413792000LL));  // 2300-01-01
  state = platform::file_state(f);
  ASSERT_TRUE(state);
  // 10413792000 s would be about 1.04 * 10^19 ns, more than a signed 64-bit number holds. A plain
  // multiplication would overflow, so the limit itself is expected.
  EXPECT_EQ(state->mtime_ns, INT64_MAX);
}

// Gives `to` the write time of `from`, and on Windows its creation time too,
// as a replacement written within one tick of the clock would have them
// (Windows also carries the creation time over to a file that takes a
// just-removed name).
bool copy_times(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data))
    return false;
  HANDLE h = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The null in the middle leaves the last access time as it is.
  const bool ok = ::SetFileTime(h, &data.ftCreationTime, nullptr,
                                &data.ftLastWriteTime) != 0;
  ::CloseHandle(h);
  return ok;
#else
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return false;
  // These fields carry nanoseconds. Copying whole seconds only would leave the two files with
  // different times, and the test could no longer show that the identity alone gives the change
  // away.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
#endif
}

// A file renamed over the name with the same size and the same times as the
// one it replaces (written within one tick of a coarse clock) is still a
// change, whether the replaced file was fresh or had long kept still.
TEST(PlatformFiles, ReplacementThatLooksTheSameIsSeen) {
  struct Case {
    const char* name;
    std::int64_t mtime_secs;  // given to the first file; 0: as written
  };
  // An hour ahead of the clock is still in the future however slowly the test runs, so that row
  // needs no time limit. The row with 0 keeps its real write time and does.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The last case may skip.
  const Case cases[] = {{"dated in the future", now + 3600},
                        {"just written", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path a = dir.path() / u8path("a"), b = dir.path() / u8path("b");
    // Taken before the first write, so the time measured later is at least as long as the file has
    // existed.
    const auto start = Clock::now();
    test::write_text(a, "one");
    if (c.mtime_secs != 0) {
      ASSERT_TRUE(set_mtime(a, c.mtime_secs));
    }
    auto before = platform::file_state(a);
    ASSERT_TRUE(before);
    EXPECT_EQ(platform::file_state(a), before) << "nothing changed";
    EXPECT_EQ(platform::file_identity(a), before->identity);
    // "two" is as long as "one", so the size can't give the replacement away.
    test::write_text(b, "two");
    ASSERT_TRUE(copy_times(a, b));
    // Has to be read before the rename, after which the name b is gone.
    const auto b_identity = platform::file_identity(b);
    ASSERT_TRUE(b_identity);
    fs::rename(b, a);
    auto after = platform::file_state(a);
    ASSERT_TRUE(after);
    // A look seconds after the write counts as settled, and then a file with
    // times set on purpose passes for the old one: not what is tested here.
    if (c.mtime_secs == 0 && Clock::now() - start > 2s) {
      // Skipping leaves the whole test function, not just this round, so a row placed after this
      // one would not run either.
      GTEST_SKIP() << "too slow to tell: the first file was written "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now() - start)
                          .count()
                   << " ms before the last look";
    }
    EXPECT_EQ(after->size, before->size);
    EXPECT_EQ(after->mtime_ns, before->mtime_ns);
    EXPECT_EQ(after->identity, *b_identity);
    // Size and time were just shown to be equal, so the identity is what makes the two states
    // differ. A cached identity reused for the name a would make them equal and fail here.
    EXPECT_NE(after, before);
  }
}

// A file that has kept still since long before it was looked at is seen
// the same on every look, with the identity that opening it gives.
TEST(PlatformFiles, SettledFileKeepsItsState) {
  TempDir dir;
  const fs::path f = dir.path() / u8path("f");
  test::write_text(f, "kept");
  // A date years back puts the last write long before the look, without the test having to wait.
  ASSERT_TRUE(set_mtime(f, 1600000000));
  auto first = platform::file_state(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mtime_ns, 1600000000LL * 1000000000LL);
  EXPECT_EQ(first->size, 4u);
  // Repeated looks may be answered from a remembered identity; the line after the loop compares
  // that with the identity got directly.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::file_state(f), first) << i;
  EXPECT_EQ(platform::file_identity(f), first->identity);
  // Then rewritten in place: size and time tell.
  test::write_text(f, "longer");
  auto rewritten = platform::file_state(f);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->size, 6u);
  // The rewrite dates the file to the present, far from the 1600000000 s set above.
  EXPECT_NE(rewritten->mtime_ns, first->mtime_ns);
  fs::remove(f);
  EXPECT_EQ(platform::file_state(f), std::nullopt);
}

TEST(PlatformFiles, IdentityCountsAsSettledOnlyOnceTheWriteClockMovedOn) {
  // Three seconds in nanoseconds, the unit of the write and verified times as well.
  constexpr std::int64_t kSettle = 3'000'000'000LL;
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000LL;
  struct Case {
    const char* name;
    std::int64_t write_ns, verified_ns;
    bool settled;
  };
  // A write counts as settled once at least kSettle lies between it and the look. Exactly
  // 3000000000 ns passes, one nanosecond less doesn't, and a write after the look doesn't either.
  // The rows at the ends of the range guard the arithmetic: kNow - INT64_MIN is about 1.09 * 10^19
  // and INT64_MIN - kSettle lies below the range, so neither fits in 64 bits, yet both rows need a
  // definite answer.
  const Case cases[] = {
      {"written long before", kNow - 3600'000'000'000LL, kNow, true},
      {"written just settle before", kNow - kSettle, kNow, true},
      {"written just inside settle", kNow - kSettle + 1, kNow, false},
      {"written in the same tick", kNow, kNow, false},
      {"written in the future", kNow + 1, kNow, false},
      {"earliest write time", INT64_MIN, kNow, true},
      {"latest write time", INT64_MAX, kNow, false},
      {"verified at the earliest time", INT64_MIN, INT64_MIN, false},
      {"verified at the latest time", INT64_MAX - kSettle, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        platform::detail::identity_settled(c.write_ns, c.verified_ns, kSettle),
        c.settled)
        << c.name;
  }
}

TEST(PlatformFiles, KnownIdentityIsReusedOnlyForTheSameSettledLook) {
  constexpr std::int64_t kSettle = 3'000'000'000LL;
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000LL;
  // Sixty seconds before the look, well past the three that count as settled.
  constexpr std::int64_t kOld = kNow - 60'000'000'000LL;
  const platform::FileIdentity id1{1, 10, 0}, id2{1, 20, 7};
  // Room for three names, with int standing in for the look, so the numbers 5 and 6 below are
  // simply two looks that differ.
  platform::detail::KnownIdentities<std::string, int> known(3, kSettle);
  EXPECT_EQ(known.settled("a", 5, kOld), std::nullopt) << "never seen";
  // Stores that "a", looking like 5, had identity id1 when checked at kNow. A later question gets
  // id1 back only if name and look match and the write time it brings is settled against that
  // kNow.
  known.remember("a", 5, id1, kNow);
  EXPECT_EQ(known.settled("a", 5, kOld), id1);
  EXPECT_EQ(known.settled("a", 6, kOld), std::nullopt) << "look changed";
  EXPECT_EQ(known.settled("b", 5, kOld), std::nullopt) << "other name";
  // Name and look match, but the write lies 1 ns before the check instead of 3 s, so the file
  // could have been replaced without looking different.
  EXPECT_EQ(known.settled("a", 5, kNow - 1), std::nullopt)
      << "written too recently";
  known.remember("a", 6, id2, kNow);  // looked again: replaces the entry
  EXPECT_EQ(known.settled("a", 5, kOld), std::nullopt);
  EXPECT_EQ(known.settled("a", 6, kOld), id2);
  known.remember("b", 1, id1, kNow);
  known.remember("c", 1, id1, kNow);
  // a, b and c fill the three places exactly. Remembering "a" a second time took no extra place,
  // or the bound would have been passed by now.
  EXPECT_EQ(known.settled("a", 6, kOld), id2) << "within the bound";
  // A fourth name drops the earlier entries rather than just one of them, and is then stored
  // itself. Losing an entry costs no correctness: the answer is nullopt, the same as for a name
  // not seen before.
  known.remember("d", 1, id2, kNow);  // beyond the bound: starts afresh
  EXPECT_EQ(known.settled("a", 6, kOld), std::nullopt);
  EXPECT_EQ(known.settled("d", 1, kOld), id2);
}

TEST(PlatformFiles, LongPathAddsThePrefixOnlyWhereNeeded) {
  // 300 characters are more than the classic Windows limit of 260 for a whole path, so any path
  // ending in this tail is a long one.
  const std::string long_tail(300, 'x');
  struct Case {
    std::string given, want_windows;
  };
  const std::vector<Case> cases = {
      {"C:\\short\\path", "C:\\short\\path"},
      {"relative\\name", "relative\\name"},
      {"C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"C:\\a\\..\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"C:/fwd/" + long_tail, "\\\\?\\C:\\fwd\\" + long_tail},
      {"\\\\srv\\share\\" + long_tail, "\\\\?\\UNC\\srv\\share\\" + long_tail},
      {"\\\\?\\C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"\\\\?\\C:\\kept/as/given", "\\\\?\\C:\\kept/as/given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.substr(0, 40));
    std::string got =
        platform::path_to_utf8(platform::long_path(u8path(c.given)));
    // Off Windows each path must come back as given, long or not; a backslash is an ordinary
    // character there.
    EXPECT_EQ(got, kWindows ? c.want_windows : c.given);
  }
}

TEST(PlatformFiles, RemoveListAndExistence) {
  TempDir dir;
  std::string err;
  const fs::path sub = dir.path() / u8path("sub");
  const fs::path file = dir.path() / u8path("f\xc3\xa9.txt");
  ASSERT_TRUE(platform::create_private_directories(sub, &err)) << err;
  ASSERT_TRUE(platform::write_whole_file(file, "x", &err)) << err;
  EXPECT_TRUE(platform::entry_exists(file));
  EXPECT_TRUE(platform::entry_exists(sub));
  EXPECT_FALSE(platform::entry_exists(dir.path() / u8path("none")));
  auto names = platform::list_directory(dir.path(), &err);
  ASSERT_TRUE(names) << err;
  // The order of a directory listing isn't fixed, so it is sorted before the comparison. The exact
  // match also shows that "." and ".." are left out.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names,
            (std::vector<fs::path>{u8path("f\xc3\xa9.txt"), u8path("sub")}));
  EXPECT_FALSE(platform::list_directory(dir.path() / u8path("none"), &err));
  EXPECT_FALSE(err.empty());

  // sub is empty, so only its being a directory can stand in the way of the removal.
  EXPECT_FALSE(platform::remove_file(sub, &err)) << "a directory is not a file";
  EXPECT_TRUE(platform::remove_file(file, &err)) << err;
  EXPECT_FALSE(platform::entry_exists(file));
  err.clear();
  // Removing a file that is already gone is a failure with a text, not a quiet success.
  EXPECT_FALSE(platform::remove_file(file, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(platform::remove_directory(sub, &err)) << err;
  EXPECT_FALSE(platform::entry_exists(sub));
}

// A failed look says whether nothing is there, so that a caller can skip a
// second look for a file that might be there but could not be looked at.
TEST(PlatformFiles, LookByNameSaysWhenNothingIsThere) {
  TempDir dir;
  std::string err;
  const fs::path file = dir.path() / u8path("f\xc3\xa9.md");
  const fs::path sub = dir.path() / u8path("sub");
  ASSERT_TRUE(platform::write_whole_file(file, "x", &err)) << err;
  ASSERT_TRUE(platform::create_private_directories(sub, &err)) << err;
  // A missing file and a file below a missing directory both count as nothing there, so a caller
  // needn't look at the parent first.
  const struct {
    fs::path path;
    bool found;
  } cases[] = {
      {file, true},
      {sub, true},
      {dir.path() / u8path("none.md"), false},
      {dir.path() / u8path("none") / u8path("a.md"), false},
  };
  for (const auto& c : cases) {
    bool absent = c.found;  // wrong until the call sets it
    auto look = platform::look_by_name(c.path, &absent);
    EXPECT_EQ(look.has_value(), c.found) << c.path;
    EXPECT_EQ(absent, !c.found) << c.path;
    // The absent argument may be left out, and that must not change whether the entry is found.
    EXPECT_EQ(platform::look_by_name(c.path).has_value(), c.found) << c.path;
  }
}

TEST(PlatformFiles, RenameReplacingReplacesAndReportsTheSystemsMessage) {
  TempDir dir;
  std::string err;
  const fs::path a = dir.path() / u8path("a"), b = dir.path() / u8path("b");
  ASSERT_TRUE(platform::write_whole_file(a, "new", &err)) << err;
  ASSERT_TRUE(platform::write_whole_file(b, "old", &err)) << err;
  ASSERT_TRUE(platform::rename_replacing(a, b, &err)) << err;
  EXPECT_EQ(platform::read_whole_file(b, &err),
            std::optional<std::string>("new"));
  EXPECT_FALSE(platform::entry_exists(a));
  err.clear();
  // a was moved away above, so the source is missing and the rename has to fail. b must come
  // through the failed attempt with its content.
  EXPECT_FALSE(platform::rename_replacing(a, b, &err));
  EXPECT_FALSE(err.empty());
  // The text has to fit the real cause, a missing source, rather than a general I/O error used for
  // whatever goes wrong.
  EXPECT_EQ(err.find("Input/output error"), std::string::npos) << err;
  EXPECT_EQ(platform::read_whole_file(b, &err),
            std::optional<std::string>("new"));
}

TEST(PlatformFiles, OpenFilesCanBeDeletedMatchesTheSystem) {
  TempDir dir;
  fs::path p = dir.path() / u8path("held");
  test::write_text(p, "x");
  // Stays open across the removal below, which is the situation being asked about. It is declared
  // after dir, so it is closed before dir is destroyed.
  std::ifstream held(p, std::ios::binary);
  ASSERT_TRUE(held);
  std::error_code ec;
  // The overload with an error code reports a refusal as false instead of throwing, so both
  // outcomes reach the comparison with what the seam claims.
  bool removed = fs::remove(p, ec);
  EXPECT_EQ(removed, platform::open_files_can_be_deleted()) << ec.message();
}

}  // namespace
}  // namespace zelk
