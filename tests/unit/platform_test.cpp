/*
 * Runs the platform layer against the real operating system: paths, environment, files, locks,
 * local time, processes, spawning, interrupts, the console and loopback sockets. Work that needs a
 * process of its own is written as a ZELK_TEST_CHILD body, which a test starts by name through
 * test::spawn_child, often by way of run_child, and judges by its exit status, its redirected
 * output or the files it leaves. Parent and child keep step through files that one writes and the
 * other polls for, with time limits on the waits. Some exit codes of the children mean that the
 * surroundings lack something, and the test then skips.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform-internal.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The names in these tests are UTF-8 bytes. A path built straight from a std::string would be read
// in the local code page on Windows, so they go through path_from_utf8.
fs::path u8path(const std::string& text) {
  return platform::path_from_utf8(text);
}

// An empty status means that the child did not start or did not end within the time limit. In the
// first case both texts are empty; in the second they hold what the child had written so far.
struct ChildResult {
  std::optional<int> status;
  std::string out, err;
};

// Starts a child, waits up to 60 s and collects its two output streams through files in `dir`. The
// options are taken by value because both output files are set here, which replaces any the caller
// chose.
ChildResult run_child(const TempDir& dir, const std::string& name,
                      const std::vector<std::string>& args,
                      platform::SpawnOptions options = {}) {
  // Shared by all calls in this process and atomic, so no two runs write to the same files even
  // when they use one directory.
  static std::atomic<int> counter{0};
  std::string n = std::to_string(counter++);
  options.stdout_file = dir.path() / u8path("child-" + n + ".out");
  options.stderr_file = dir.path() / u8path("child-" + n + ".err");
  ChildResult r;
  auto child = test::spawn_child(name, args, options);
  if (!child) return r;
  r.status = child->wait_for(60s);
  // The status stays empty after the kill, so a caller that compares it with an expected number
  // fails instead of hanging.
  if (!r.status) child->kill();
  r.out = test::read_text(options.stdout_file);
  r.err = test::read_text(options.stderr_file);
  return r;
}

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
  std::error_code ec;
  std::printf("cwd=%s\n", platform::path_to_utf8(fs::current_path(ec)).c_str());
  for (const auto& name : args) {
    auto v = platform::get_env(name);
    // An unset variable prints "NAME unset" and an empty one prints "NAME=", so the parent can
    // tell the two apart.
    std::printf("%s%s\n", name.c_str(), v ? ("=" + *v).c_str() : " unset");
  }
  std::string in;
  char buf[256];
  // Reads until fread returns 0, so this child ends only once its standard input does. If it
  // inherited an open terminal, it would sit here until run_child gives up.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin))
    in.append(buf, n);
  std::printf("stdin=%s\n", in.c_str());
  std::fputs("to-stderr\n", stderr);
  return 23;
}

// Runs until the file args[0] exists (at most a minute).
ZELK_TEST_CHILD(wait_for_file) {
  // The limit also ends a child whose parent went away without ever writing the file.
  bool seen = test::wait_until(
      [&] { return fs::exists(platform::path_from_utf8(args.at(0))); }, 60s);
  return seen ? 0 : 1;
}

// Adds 1 to the decimal counter in args[1], args[2] times, each time under
// the lock file args[0]; the read, the pause and the write make lost updates
// likely whenever two lockers overlap.
void locked_increments(const fs::path& lock, const fs::path& counter,
                       int times) {
  // `held` lives for one pass of the loop, so the lock is released after the write and taken again
  // for the next pass. Another locker can get in between two passes but not between the read and
  // the write.
  for (int i = 0; i < times; ++i) {
    std::string err;
    auto held = platform::lock_file(lock, &err);
    if (!held) {
      ADD_FAILURE() << "lock_file: " << err;
      return;
    }
    std::string text = test::read_text(counter);
    // Nobody creates the counter beforehand, so the first locker finds no text and counts from 0.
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

ZELK_TEST_CHILD(exit_skipping_atexit) {
  // std::atexit takes a plain function, so the lambda cannot capture the path. A static variable
  // lets it reach the marker.
  static std::string marker = args.at(0);
  std::atexit([] { test::write_text(u8path(marker), "atexit ran"); });
  // With standard output going to a file, text without a newline stays in the stdio buffer. The
  // parent sees it only if exit_process flushes before it ends the process.
  std::fputs("buffered, no newline", stdout);
  platform::exit_process(3);
}

// Connects to 127.0.0.1:args[0] as user nobody and waits for the other end
// to close.
ZELK_TEST_CHILD(foreign_peer) {
#ifndef _WIN32
  // setgid has to come before setuid, since a process that is no longer root cannot change its
  // group. If either fails, the child leaves before it connects.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
#endif
  std::string err;
  auto conn = platform::tcp_connect(
      "127.0.0.1", static_cast<std::uint16_t>(std::stoi(args.at(0))), 5s, &err);
  if (!conn) return 3;
  if (!conn->write_all("x", 1, &err)) return 4;
  char c;
  // The child ends with 0 only if the other side closes in order. A reset or a time-out makes
  // read_some return something other than 0 and gives 5.
  return conn->read_some(&c, 1, Clock::now() + 30s, &err) == 0 ? 0 : 5;
}

// Raises one console interrupt in this process only.
bool raise_interrupt(int n) {
#ifdef _WIN32
  // The child runs on a console of its own (see the test), so the event
  // reaches no other process. Only Ctrl-C: wine cannot send Ctrl-Break to a
  // whole console.
  (void)n;
  // Process group 0 addresses all processes attached to the caller's console, so a console shared
  // with the test runner would deliver the event there too.
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
  // The first call (n is 0) raises SIGINT and the second SIGTERM, so one run of the child shows
  // that the callback answers to both signals.
  return std::raise(n == 0 ? SIGINT : SIGTERM) == 0;
#endif
}

// Gives the name the system holds for the calling thread. On Windows it returns "?" when
// GetThreadDescription is absent, fails or yields no name; on Linux it reads the name from /proc.
std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, because older Windows versions do not export the function. A direct
  // reference would keep the test program from starting there.
  auto fn =
      reinterpret_cast<GetDescription>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR name = nullptr;
  if (!fn || FAILED(fn(::GetCurrentThread(), &name)) || !name) return "?";
  // Copied before the LocalFree below: the system allocates the description and the caller has to
  // release it.
  std::string text = platform::path_to_utf8(fs::path(name));
  ::LocalFree(name);
  return text;
#else
  // thread-self names the calling thread, while /proc/self would name the main one and hide on
  // which thread the callback runs. The kernel ends the name with a newline, which is cut off.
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
  // Status 10 tells the parent that no console could be made, and the test skips instead of
  // failing.
  if (!::AllocConsole()) return 10;
#endif
  std::atomic<int> calls{0};
  std::atomic<bool> on_main{false};
  std::string thread_name;
  auto main_id = std::this_thread::get_id();
  // The callback runs on another thread. It stores the name before it raises the atomic count, and
  // the main thread waits for that count before it reads the name, so the plain string needs no
  // lock.
  bool first = platform::install_interrupt_callback([&] {
    if (calls.load() == 0) thread_name = current_thread_name();
    if (std::this_thread::get_id() == main_id) on_main = true;
    ++calls;
  });
  // A second installation has to be refused and leave the first callback in place. Otherwise the
  // events raised below would go to the empty lambda and `calls` would stay at 0.
  bool second = platform::install_interrupt_callback([] {});
  if (!raise_interrupt(0)) return 11;
  // The first event must be counted before the second is raised, so that each one is seen to run
  // the callback on its own.
  bool one = test::wait_until([&] { return calls.load() == 1; }, 10s);
  if (!raise_interrupt(1)) return 12;
  bool two = test::wait_until([&] { return calls.load() == 2; }, 10s);
  // All findings go into one line that the parent compares as a whole, so a single differing value
  // shows up next to the others.
  std::printf("first=%d second=%d one=%d two=%d main=%d name=%s", first, second,
              one, two, on_main.load(), thread_name.c_str());
  return 0;
}

// On a console of its own with output code page 437, runs zelk with args
// and prints the console's output code page after zelk has ended.
ZELK_TEST_CHILD(console_code_page) {
#ifdef _WIN32
  ::FreeConsole();
  // The parent reads 10 and 15 as "cannot be tested here" and skips. The later codes 11 and 12
  // make the test fail.
  if (!::AllocConsole()) return 10;
  if (!::SetConsoleOutputCP(437)) return 15;
  std::string err;
  platform::SpawnOptions options;  // shares this console
  // The output of zelk goes to the file args[0], since the parent compares this child's own
  // standard output word for word.
  options.stdout_file = platform::path_from_utf8(args.at(0));
  options.stderr_file = options.stdout_file;
  // args[0] was the output file; what follows it is the command line for zelk.
  auto zelk = platform::spawn(test::zelk_exe(), {args.begin() + 1, args.end()},
                              options, &err);
  if (!zelk) return 11;
  auto status = zelk->wait_for(30s);
  if (!status) return 12;
  // The console outlives zelk, so a code page that zelk had changed and not put back would show
  // here in place of 437.
  std::printf("status=%d cp=%u", *status, ::GetConsoleOutputCP());
  return 0;
#else
  (void)args;
  return 10;
#endif
}

// Lists the descriptors open in this process besides the standard ones.
ZELK_TEST_CHILD(open_fds) {
  (void)args;
  // The listing includes 0 to 2 and also the descriptor that directory_iterator itself holds on
  // /proc/self/fd while it runs. The names are sorted as text, because the directory gives them in
  // no fixed order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    names.push_back(platform::path_to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) std::printf("%s ", n.c_str());
  return 0;
}

// Prints local_time of each epoch, one per line.
ZELK_TEST_CHILD(local_times) {
  for (const auto& a : args) {
    auto t = platform::local_time(std::stoll(a));
    std::printf("%lld-%02d-%02d %02d:%02d:%02d offset %d\n",
                static_cast<long long>(t.year), t.month, t.day, t.hour,
                t.minute, t.second, t.utc_offset_seconds);
  }
  return 0;
}

// ---- Text and paths
// ----------------------------------------------------------

TEST(PlatformPath, Utf8RoundTripsThroughPathsAndTheFileSystem) {
  TempDir dir;
  // The names cover UTF-8 sequences of two, three and four bytes, the last of which takes two
  // UTF-16 units on Windows, and characters that a shell would treat specially.
  const std::vector<std::string> names = {
      "plain.txt", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "emoji-\xF0\x9F\x98\x80", "sp ace & 'quote'"};
  for (const auto& name : names) {
    fs::path p = u8path(name);
    EXPECT_EQ(platform::path_to_utf8(p), name);
    EXPECT_EQ(platform::path_to_utf8_strict(p),
              std::optional<std::string>(name));
    test::write_text(dir.path() / p, "x");
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    listed.push_back(platform::path_to_utf8(entry.path().filename()));
  // A directory is listed in no particular order, so both lists are sorted before they are
  // compared.
  std::sort(listed.begin(), listed.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST(PlatformPath, InvalidUnicodeIsReplacedOrRefused) {
#ifdef _WIN32
  fs::path bad(std::wstring{L'a', wchar_t(0xD800), L'b'});  // lone surrogate
#else
  fs::path bad(
      std::string("a\xFF"
                  "b"));
#endif
  // Each bad unit becomes one U+FFFD, three bytes in UTF-8. The literal is split before the "b"
  // because b is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(platform::path_to_utf8(bad),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::path_to_utf8_strict(bad), std::nullopt);
}

// ---- Environment
// -------------------------------------------------------------

TEST(PlatformEnv, SetGetUnsetIncludingEmptyAndNonAscii) {
  const std::string name = "ZELK_PLATFORM_TEST_VAR";
  // The empty value has to count as set, and "a=b" shows that an entry is split at its first
  // equals sign only.
  for (const std::string value :
       {"v1", "", "caf\xC3\xA9 \xF0\x9F\x98\x80", "a=b"}) {
    std::string err;
    ASSERT_TRUE(platform::set_env(name, value, &err)) << err;
    EXPECT_EQ(platform::get_env(name), std::optional<std::string>(value))
        << "value \"" << value << "\"";
    // Counting the matches catches a missing entry as well as a name that is listed twice.
    int found = 0;
    for (const auto& [n, v] : platform::environment()) {
      if (n != name) continue;
      ++found;
      EXPECT_EQ(v, value);
    }
    EXPECT_EQ(found, 1) << "value \"" << value << "\"";
    EXPECT_TRUE(platform::unset_env(name));
    EXPECT_EQ(platform::get_env(name), std::nullopt)
        << "value \"" << value << "\"";
  }
  // The loop has already removed the variable, so this call finds nothing to do and must still
  // report success.
  EXPECT_TRUE(platform::unset_env(name)) << "unsetting an unset variable";
}

TEST(PlatformEnv, NativeDefaultHome) {
  std::string why;
  if (kWindows) {
    EXPECT_EQ(platform::native_default_home(&why), std::nullopt);
    EXPECT_EQ(why, "no native default home on Windows");
    return;
  }
  // An empty optional stands for a variable that is not set, or in `expected` for no default home
  // at all.
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  };
  // An absolute XDG_DATA_HOME wins, even without HOME. A relative or empty one is passed over in
  // favour of HOME, and an empty HOME counts as none: {unset, ""} gives no home, just like {unset,
  // unset}.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/drav"},
      {"relative", "/h", "/h/.local/share/drav"},
      {"", "/h", "/h/.local/share/drav"},
      {std::nullopt, "/h", "/h/.local/share/drav"},
      {"/x/data", std::nullopt, "/x/data/drav"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for this one pass of the loop, so a case cannot see the
    // values of the one before it.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    why.clear();
    auto got = platform::native_default_home(&why);
    std::string shown = "XDG_DATA_HOME=" + c.xdg.value_or("(unset)") +
                        " HOME=" + c.home.value_or("(unset)");
    if (c.expected) {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(platform::path_to_utf8(*got), *c.expected) << shown;
    } else {
      EXPECT_EQ(got, std::nullopt) << shown;
      EXPECT_EQ(why, "neither XDG_DATA_HOME nor HOME is set") << shown;
    }
  }
}

// ---- Files
// -------------------------------------------------------------------

TEST(PlatformFiles, CreatePrivateDirectoriesNestedAndPrivate) {
  TempDir dir;
  fs::path deep = dir.path() / u8path("a") / u8path("b\xC3\xA9") / u8path("c");
  std::string err;
  ASSERT_TRUE(platform::create_private_directories(deep, &err)) << err;
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(platform::create_private_directories(deep, &err))
      << "existing directory: " << err;
  if (!kWindows) {
    // Each level that was created is checked, not just the last, since a parent open to others
    // would let them in by name. The mask limits the comparison to the nine permission bits, which
    // have to read 0700.
    for (fs::path p : {dir.path() / u8path("a"), deep.parent_path(), deep}) {
      auto perms = fs::status(p).permissions();
      EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << p;
    }
  }
  fs::path file = dir.path() / u8path("file");
  test::write_text(file, "x");
  err.clear();
  // The parent in this path is a regular file, so nothing can be created beneath it.
  EXPECT_FALSE(
      platform::create_private_directories(file / u8path("sub"), &err));
  EXPECT_FALSE(err.empty());
  // A path that exists is a success only if it is a directory. Treating any "already exists"
  // answer as success would pass this call.
  EXPECT_FALSE(platform::create_private_directories(file, &err))
      << "a file is not a directory";
}

TEST(PlatformFiles, ConcurrentCreationOfOneTreeSucceedsEverywhere) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    // Five levels give the threads five places to collide. A thread that finds a level just made
    // by another one has to go on as if it had made the level itself.
    fs::path deep = dir.path() / u8path("p") / u8path("q") / u8path("r") /
                    u8path("s") / u8path("t");
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Each thread reports in and then spins until all eight are running, so that they start on
        // the tree at nearly the same moment and not one after the other.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        std::string err;
        if (!platform::create_private_directories(deep, &err)) ++failures;
      });
    }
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
  // The identity belongs to the file. After b is renamed to a, the name a answers with the
  // identity b had, and the name b with none.
  auto ida = platform::file_identity(a);
  ASSERT_TRUE(ida);
  EXPECT_EQ(platform::file_identity(a), ida) << "same file twice";
  EXPECT_TRUE(platform::sync_file(a));
  EXPECT_EQ(test::read_text(a), "one") << "sync_file leaves the content";
  auto idb = platform::file_identity(b);
  ASSERT_TRUE(idb);
  EXPECT_NE(*ida, *idb);
  fs::rename(b, a);  // a is now the file that was b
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
  // The right to write attributes is enough to set times, so the content need not be opened for
  // writing.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A FILETIME counts steps of 100 ns from 1601, hence ten million per second plus the distance
  // from 1601 to 1970. For example, secs = 1 gives 116444736010000000. The next line splits the
  // value into its lower and upper 32 bits.
  const auto ticks = static_cast<std::uint64_t>(secs * 10000000 + 116444736000000000LL);
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &t) != 0;
  ::CloseHandle(h);
  return ok;
#else
  // utimensat takes the access time first and the modification time second; both are set to the
  // same whole second.
  const timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Nanoseconds since 1970 run out in 2262; a file dated later (ext4 and NTFS
// both allow it) reads as the latest time there is, not as an overflow.
TEST(PlatformFiles, ModificationTimeBeyondTheNanosecondRangeIsHeldAtItsEnd) {
  TempDir dir;
  const fs::path f = dir.path() / u8path("f");
  test::write_text(f, "x");
  // A value inside the range comes first: 10^9 seconds are 10^18 ns, which fits into 64 bits and
  // must come back exactly.
  ASSERT_TRUE(set_mtime(f, 1000000000));
  auto state = platform::file_state(f);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mtime_ns, 1000000000LL * 1000000000LL);
  // Here 10413792000 seconds would be about 1.04 * 10^19 ns, above the INT64_MAX of about 9.22 *
  // 10^18. A plain multiplication would overflow.
  ASSERT_TRUE(set_mtime(f, 10413792000LL));  // 2300-01-01
  state = platform::file_state(f);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mtime_ns, INT64_MAX);
}

// Gives `to` the write time of `from`, and on Windows its creation time too,
// as a replacement written within one tick of the clock would have them
// (Windows also carries the creation time over to a file that takes a
// just-removed name).
bool copy_times(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data)) return false;
  HANDLE h = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The null pointer leaves the access time as it is; only the creation and write times are
  // carried over.
  const bool ok = ::SetFileTime(h, &data.ftCreationTime, nullptr, &data.ftLastWriteTime) != 0;
  ::CloseHandle(h);
  return ok;
#else
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return false;
  // These fields carry nanoseconds. Copying whole seconds only would leave a difference in the
  // write time, and the replacement would no longer look the same.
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
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The last case may skip.
  const Case cases[] = {{"dated in the future", now + 3600}, {"just written", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path a = dir.path() / u8path("a"), b = dir.path() / u8path("b");
    const auto start = Clock::now();
    test::write_text(a, "one");
    if (c.mtime_secs != 0) {
      ASSERT_TRUE(set_mtime(a, c.mtime_secs));
    }
    // The first look must come before the replacement, so that anything remembered about the name
    // belongs to the old file.
    auto before = platform::file_state(a);
    ASSERT_TRUE(before);
    EXPECT_EQ(platform::file_state(a), before) << "nothing changed";
    EXPECT_EQ(platform::file_identity(a), before->identity);
    // "one" and "two" both have three bytes. With the times copied as well, only the identity can
    // tell the files apart.
    test::write_text(b, "two");
    ASSERT_TRUE(copy_times(a, b));
    // Taken under the old name, before the rename, to have something independent to compare the
    // later state with.
    const auto b_identity = platform::file_identity(b);
    ASSERT_TRUE(b_identity);
    fs::rename(b, a);
    auto after = platform::file_state(a);
    ASSERT_TRUE(after);
    // A look seconds after the write counts as settled, and then a file with
    // times set on purpose passes for the old one: not what is tested here.
    if (c.mtime_secs == 0 && Clock::now() - start > 2s) {
      GTEST_SKIP() << "too slow to tell: the first file was written "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now() - start).count()
                   << " ms before the last look";
    }
    EXPECT_EQ(after->size, before->size);
    EXPECT_EQ(after->mtime_ns, before->mtime_ns);
    EXPECT_EQ(after->identity, *b_identity);
    // Size and time were just found equal, so this inequality rests on the identity being part of
    // the comparison.
    EXPECT_NE(after, before);
  }
}

// A file that has kept still since long before it was looked at is seen
// the same on every look, with the identity that opening it gives.
TEST(PlatformFiles, SettledFileKeepsItsState) {
  TempDir dir;
  const fs::path f = dir.path() / u8path("f");
  test::write_text(f, "kept");
  // A date years in the past makes the file settled at its first look, unlike the files in the
  // replacement test above.
  ASSERT_TRUE(set_mtime(f, 1600000000));
  auto first = platform::file_state(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mtime_ns, 1600000000LL * 1000000000LL);
  EXPECT_EQ(first->size, 4u);
  // Repeated looks must agree in every compared field, whether the identity is read again or
  // remembered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::file_state(f), first) << i;
  EXPECT_EQ(platform::file_identity(f), first->identity);
  // Then rewritten in place: size and time tell.
  test::write_text(f, "longer");
  auto rewritten = platform::file_state(f);
  ASSERT_TRUE(rewritten);
  // The new text has 6 bytes against the former 4, and writing it moves the time from 2020 to the
  // present.
  EXPECT_EQ(rewritten->size, 6u);
  EXPECT_NE(rewritten->mtime_ns, first->mtime_ns);
  fs::remove(f);
  EXPECT_EQ(platform::file_state(f), std::nullopt);
}

TEST(PlatformFiles, IdentityCountsAsSettledOnlyOnceTheWriteClockMovedOn) {
  // The two constants are in nanoseconds: a settle time of 3 s and a present that is far from both
  // ends of the range.
  constexpr std::int64_t kSettle = 3'000'000'000LL;
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000LL;
  struct Case {
    const char* name;
    std::int64_t write_ns, verified_ns;
    bool settled;
  };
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
    // A write counts as settled once at least the settle time lies between it and the look:
    // exactly 3 s before is settled, one nanosecond less is not. The extreme rows guard the
    // arithmetic. kNow - INT64_MIN does not fit into 64 bits, and neither does INT64_MIN -
    // kSettle, so a plain subtraction would overflow for one or the other.
    EXPECT_EQ(platform::detail::identity_settled(c.write_ns, c.verified_ns, kSettle),
              c.settled)
        << c.name;
  }
}

TEST(PlatformFiles, KnownIdentityIsReusedOnlyForTheSameSettledLook) {
  constexpr std::int64_t kSettle = 3'000'000'000LL;
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000LL;
  // One minute before kNow and so well beyond the 3 s, which makes it a settled write time in the
  // lookups below.
  constexpr std::int64_t kOld = kNow - 60'000'000'000LL;
  const platform::FileIdentity id1{1, 10, 0}, id2{1, 20, 7};
  // Keeps at most three names and uses the same settle time. An entry is found again only if the
  // name and the look match and the write time was settled when the entry was remembered.
  platform::detail::KnownIdentities<std::string, int> known(3, kSettle);
  EXPECT_EQ(known.settled("a", 5, kOld), std::nullopt) << "never seen";
  known.remember("a", 5, id1, kNow);
  EXPECT_EQ(known.settled("a", 5, kOld), id1);
  EXPECT_EQ(known.settled("a", 6, kOld), std::nullopt) << "look changed";
  EXPECT_EQ(known.settled("b", 5, kOld), std::nullopt) << "other name";
  // Name and look match, but a write 1 ns before the look at kNow is inside the settle time. The
  // file could have been replaced since with the same times, so the remembered identity is not
  // offered.
  EXPECT_EQ(known.settled("a", 5, kNow - 1), std::nullopt) << "written too recently";
  known.remember("a", 6, id2, kNow);  // looked again: replaces the entry
  EXPECT_EQ(known.settled("a", 5, kOld), std::nullopt);
  EXPECT_EQ(known.settled("a", 6, kOld), id2);
  // With "a" this makes three names, which is exactly the bound, so the entry for "a" has to
  // survive.
  known.remember("b", 1, id1, kNow);
  known.remember("c", 1, id1, kNow);
  EXPECT_EQ(known.settled("a", 6, kOld), id2) << "within the bound";
  // A fourth name does not push out a single entry: the table is emptied first, so "a" is gone and
  // "d" is found.
  known.remember("d", 1, id2, kNow);  // beyond the bound: starts afresh
  EXPECT_EQ(known.settled("a", 6, kOld), std::nullopt);
  EXPECT_EQ(known.settled("d", 1, kOld), id2);
}

TEST(PlatformFiles, LongPathAddsThePrefixOnlyWhereNeeded) {
  // 300 characters exceed the 260 that classic Windows paths may have, so each case built with
  // this tail needs the prefix.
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
    // The trace shows only the first 40 characters, since the rest is the long tail.
    SCOPED_TRACE(c.given.substr(0, 40));
    std::string got = platform::path_to_utf8(platform::long_path(u8path(c.given)));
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
  // The listing has no fixed order. It holds bare names, not full paths, as the expected list
  // shows.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<fs::path>{u8path("f\xc3\xa9.txt"), u8path("sub")}));
  EXPECT_FALSE(platform::list_directory(dir.path() / u8path("none"), &err));
  EXPECT_FALSE(err.empty());

  // The refusal also has to leave the directory in place, because remove_directory below still
  // expects to find it.
  EXPECT_FALSE(platform::remove_file(sub, &err)) << "a directory is not a file";
  EXPECT_TRUE(platform::remove_file(file, &err)) << err;
  EXPECT_FALSE(platform::entry_exists(file));
  err.clear();
  // The file is already gone, and here that is an error with a message, unlike unsetting a
  // variable that is not set.
  EXPECT_FALSE(platform::remove_file(file, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(platform::remove_directory(sub, &err)) << err;
  EXPECT_FALSE(platform::entry_exists(sub));
}

TEST(PlatformFiles, RenameReplacingReplacesAndReportsTheSystemsMessage) {
  TempDir dir;
  std::string err;
  const fs::path a = dir.path() / u8path("a"), b = dir.path() / u8path("b");
  ASSERT_TRUE(platform::write_whole_file(a, "new", &err)) << err;
  ASSERT_TRUE(platform::write_whole_file(b, "old", &err)) << err;
  ASSERT_TRUE(platform::rename_replacing(a, b, &err)) << err;
  EXPECT_EQ(platform::read_whole_file(b, &err), std::optional<std::string>("new"));
  EXPECT_FALSE(platform::entry_exists(a));
  err.clear();
  // The first rename has moved `a` away, so the source is missing now. The failed call must leave
  // the content of `b` as it was.
  EXPECT_FALSE(platform::rename_replacing(a, b, &err));
  EXPECT_FALSE(err.empty());
  // That is the text of a general I/O error. Finding it here would mean that the system's own
  // reason, a missing file, was lost on the way into the message.
  EXPECT_EQ(err.find("Input/output error"), std::string::npos) << err;
  EXPECT_EQ(platform::read_whole_file(b, &err), std::optional<std::string>("new"));
}

TEST(PlatformFiles, OpenFilesCanBeDeletedMatchesTheSystem) {
  TempDir dir;
  fs::path p = dir.path() / u8path("held");
  test::write_text(p, "x");
  std::ifstream held(p, std::ios::binary);
  ASSERT_TRUE(held);
  std::error_code ec;
  // Linux removes the name while the stream keeps the file open, and Windows refuses this for a
  // file opened as here. The function has to give the same answer as the system the test runs on.
  bool removed = fs::remove(p, ec);
  EXPECT_EQ(removed, platform::open_files_can_be_deleted()) << ec.message();
}

TEST(PlatformLock, SecondLockerWaitsUntilRelease) {
  TempDir dir;
  fs::path lock = dir.path() / u8path("lock");
  std::string err;
  auto first = platform::lock_file(lock, &err);
  ASSERT_TRUE(first) << err;
  EXPECT_TRUE(fs::exists(lock)) << "the lock file is created";
  std::atomic<bool> acquired{false};
  // The second locker is a thread of the same process. The lock therefore has to exclude separate
  // openings within one process too, which classic POSIX record locks do not do, as they belong to
  // the process as a whole.
  std::thread second([&] {
    std::string e;
    auto held = platform::lock_file(lock, &e);
    EXPECT_TRUE(held) << e;
    acquired = true;
  });
  // The second locker is given 300 ms to get in too early. On a slow machine this can miss an
  // early locker, but it cannot fail a lock that works.
  EXPECT_FALSE(test::wait_until([&] { return acquired.load(); }, 300ms))
      << "second locker got the lock while the first held it";
  first.reset();
  EXPECT_TRUE(test::wait_until([&] { return acquired.load(); }, 20s));
  second.join();
  // If the file were removed on release, a waiting locker could hold the old file while a newcomer
  // locks a fresh one under the same name, and both would believe they own the lock.
  EXPECT_TRUE(fs::exists(lock)) << "the lock file stays";
}

TEST(PlatformLock, TryLockGivesUpAfterItsWaitAndTakesAFreedLock) {
  TempDir dir;
  fs::path lock = dir.path() / u8path("lock");
  std::string err;
  auto first = platform::lock_file(lock, &err);
  ASSERT_TRUE(first) << err;

  // A wait of 0 ms is a single try; 100 ms shows that the full wait is used before giving up.
  for (auto wait : {0ms, 100ms}) {
    std::string e;
    auto start = std::chrono::steady_clock::now();
    auto held = platform::try_lock_file(lock, wait, &e);
    EXPECT_FALSE(held) << "taken while held, wait " << wait.count() << " ms";
    // No lock and an empty text means time-out, while no lock with a text means an error. Callers
    // can tell the two apart only if nothing is written here.
    EXPECT_TRUE(e.empty()) << "a time-out is not an error: " << e;
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  }

  // Let go while a second locker waits: it gets the lock within its wait.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    first.reset();
  });
  std::string e;
  // The other thread resets `first` in the meantime, so this one must not touch it before the join
  // below.
  auto held = platform::try_lock_file(lock, 10s, &e);
  release.join();
  EXPECT_TRUE(held) << e;

  // A path that cannot be opened is an error with its text.
  auto bad = platform::try_lock_file(dir.path() / u8path("missing") / u8path("lock"),
                                     0ms, &e);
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
  // std::thread copies both paths and the count, so the threads do not depend on references to
  // these locals. Together with the child there are three lockers on one file.
  std::thread t1(locked_increments, lock, counter, kTimes);
  std::thread t2(locked_increments, lock, counter, kTimes);
  t1.join();
  t2.join();
  EXPECT_EQ(child->wait_for(60s), std::optional<int>(0));
  // Two threads and one child with 40 steps each give 120. An update lost to an overlap, or a
  // locker that gave up, leaves a smaller number.
  EXPECT_EQ(test::read_text(counter), std::to_string(3 * kTimes));
}

// ---- Local time
// --------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counts the days from 1970-01-01 with years that start in March, so that the leap day falls at
  // the end of a year. January and February therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well, where plain division would round towards zero: y = -1
  // gives -400 / 400 = -1, and the year within the era is then 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // The day within the year, with 1 March as day 0. For 1 January the month counts as 10, so (153
  // * 10 + 2) / 5 = 306.
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, so era 4, year 369 and
  // day 306 give 135080 days within the era, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::string describe(const platform::LocalTime& t) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%lld-%02d-%02d %02d:%02d:%02d offset %d",
                static_cast<long long>(t.year), t.month, t.day, t.hour,
                t.minute, t.second, t.utc_offset_seconds);
  return buf;
}

// The fields are a valid date and time, and minus the offset they name the
// epoch that was asked for.
void expect_consistent(std::int64_t epoch, const platform::LocalTime& t) {
  SCOPED_TRACE("epoch " + std::to_string(epoch) + " -> " + describe(t));
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is asserted and not merely expected, because it serves as the index into kDays a few
  // lines below.
  ASSERT_GE(t.month, 1);
  ASSERT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, kDays[t.month - 1]);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 59);
  EXPECT_LE(std::abs(t.utc_offset_seconds), 18 * 3600);
  // Calculated in 128 bits, since near INT64_MAX or INT64_MIN the local time, which is the epoch
  // plus the offset, may not fit into 64.
  __int128 local =
      static_cast<__int128>(days_from_civil(t.year, t.month, t.day)) * 86400 +
      t.hour * 3600 + t.minute * 60 + t.second;
  EXPECT_TRUE(local - t.utc_offset_seconds == epoch)
      << "fields disagree with the epoch";
}

TEST(PlatformTime, LocalTimeIsConsistentForEveryRangeOfEpochs) {
  // Takes in both ends of the 64-bit range, both sides of 2^55, the seconds around 0, a leap day
  // and the far years at which conversions tend to reach their limits.
  const std::int64_t epochs[] = {INT64_MIN,
                                 INT64_MIN + 1,
                                 -(std::int64_t{1} << 55) - 1,
                                 -62135596800 /* 0001 */,
                                 -11644473600 /* 1601 */,
                                 -86400,
                                 -1,
                                 0,
                                 1,
                                 951782400 /* 2000-02-29 */,
                                 1710064800,
                                 4102444800 /* 2100 */,
                                 910692730085 /* 30828 */,
                                 std::int64_t{1} << 55,
                                 (std::int64_t{1} << 55) + 1,
                                 INT64_MAX - 1,
                                 INT64_MAX};
  for (std::int64_t e : epochs) expect_consistent(e, platform::local_time(e));
  // Far out of any system's range the years still come from the epoch.
  EXPECT_LT(platform::local_time(INT64_MIN).year, -292'000'000'000);
  EXPECT_GT(platform::local_time(INT64_MAX).year, 292'000'000'000);
}

// In a child, whose time zone comes from its environment from the start.
TEST(PlatformTime, PacificOffsetsAcrossDaylightSavingChanges) {
  struct Case {
    std::int64_t epoch;
    const char* local;
  };
  // The changes come in pairs one second apart. In spring 01:59:59 is followed by 03:00:00 as the
  // offset goes from -8 to -7 hours; in autumn 01:59:59 is followed by 01:00:00 as it goes back.
  const Case cases[] = {
      {0, "1969-12-31 16:00:00 offset -28800"},
      {1704067200, "2023-12-31 16:00:00 offset -28800"},
      {1710064799, "2024-03-10 01:59:59 offset -28800"},  // spring forward
      {1710064800, "2024-03-10 03:00:00 offset -25200"},
      {1719792000, "2024-06-30 17:00:00 offset -25200"},
      {1730624399, "2024-11-03 01:59:59 offset -25200"},  // fall back
      {1730624400, "2024-11-03 01:00:00 offset -28800"},
  };
  std::vector<std::string> epochs;
  std::string expected;
  for (const auto& c : cases) {
    epochs.push_back(std::to_string(c.epoch));
    expected += std::string(c.local) + "\n";
  }
  // Without the zone's data the C library falls back to UTC, and each expected line would then
  // differ.
  if (!kWindows && !fs::exists("/usr/share/zoneinfo/America/Los_Angeles"))
    GTEST_SKIP() << "no time zone data installed";
  TempDir dir;
  // Under wine the zone follows the Unix TZ that wine started with, not the
  // Windows environment.
  platform::SpawnOptions utc;
  utc.set_env = {{"TZ", "UTC"}};
  // Run in UTC first, with a plain result for two epochs. On Windows a negative offset here shows
  // that TZ has no effect on the zone, and the test skips.
  ChildResult r = run_child(dir, "local_times", {"1710064800", "-1"}, utc);
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  if (kWindows && r.out.find("offset -") != std::string::npos)
    GTEST_SKIP() << "TZ does not select the zone here: " << r.out;
  EXPECT_EQ(r.out,
            "2024-03-10 10:00:00 offset 0\n1969-12-31 23:59:59 offset 0\n");

  platform::SpawnOptions pacific;
  pacific.set_env = {{"TZ", "America/Los_Angeles"}};
  r = run_child(dir, "local_times", epochs, pacific);
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  // The table has epochs in summer, so an output without the summer offset of -25200 means that
  // the zone was not taken over. Only Windows may skip for that; elsewhere the comparison below
  // fails.
  if (kWindows && r.out.find("offset -25200") == std::string::npos)
    GTEST_SKIP() << "TZ does not select the zone here: " << r.out;
  EXPECT_EQ(r.out, expected);
}

// ---- Processes
// -----------------------------------------------------------------

TEST(PlatformProcess, AliveWhileRunningAndNotAfterItEnded) {
  EXPECT_TRUE(platform::process_alive(platform::current_pid()));
  // No ordinary process has the number 0. On POSIX, kill with 0 addresses the caller's own process
  // group and succeeds, so a plain probe would answer yes.
  EXPECT_FALSE(platform::process_alive(0));
  TempDir dir;
  fs::path release = dir.path() / u8path("release");
  auto child =
      test::spawn_child("wait_for_file", {platform::path_to_utf8(release)});
  ASSERT_TRUE(child);
  std::uint32_t pid = child->pid();
  EXPECT_NE(pid, platform::current_pid());
  EXPECT_TRUE(platform::process_alive(pid));
  // A wait of zero only looks: no status means that the child is still running, and it cannot end
  // before the file below is written.
  EXPECT_EQ(child->wait_for(0ms), std::nullopt) << "still waiting for the file";
  test::write_text(release, "");
  EXPECT_EQ(child->wait_for(60s), std::optional<int>(0));
  // Asked after wait_for has collected the status, since on Linux a child that has ended keeps its
  // process number until its parent does so.
  EXPECT_FALSE(platform::process_alive(pid));
}

TEST(PlatformProcess, KilledChildEndsAndIsNotAlive) {
  TempDir dir;
  // The file is never created, so only the kill can end this child before its own limit of one
  // minute, which is longer than the 30 s waited here.
  auto child = test::spawn_child(
      "wait_for_file", {platform::path_to_utf8(dir.path() / u8path("never"))});
  ASSERT_TRUE(child);
  child->kill();
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  if (!kWindows) {
    // Death by a signal is reported as 128 plus the signal's number, so SIGKILL, number 9, gives
    // 137.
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
  // The table is taken while the child still waits for its file, so the child is sure to be
  // running. The release comes before the assertion, so the child can end even if there is no
  // table.
  auto table = platform::process_table();
  test::write_text(release, "");
  ASSERT_TRUE(table);
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  std::string exe_name = platform::path_to_utf8(exe->filename());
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
      // The child runs from the same program file as the test, hence the same name.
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
  EXPECT_EQ(platform::path_to_utf8(exe->stem()), "platform_test");
}

TEST(PlatformProcess, ExitProcessFlushesButSkipsAtexit) {
  TempDir dir;
  fs::path marker = dir.path() / u8path("atexit-marker");
  ChildResult r =
      run_child(dir, "exit_skipping_atexit", {platform::path_to_utf8(marker)});
  // Status 3 comes from exit_process, the output shows that the buffers were flushed, and the
  // missing marker shows that the atexit handler did not run.
  EXPECT_EQ(r.status, std::optional<int>(3));
  EXPECT_EQ(r.out, "buffered, no newline");
  EXPECT_FALSE(fs::exists(marker)) << test::read_text(marker);
}

TEST(PlatformSpawn, EnvironmentDirectoryStreamsAndStatus) {
  TempDir dir;
  // The space and the accented letter also test how the directory is handed over to the new
  // process.
  fs::path cwd = dir.path() / u8path("work dir \xC3\xA9");
  fs::create_directories(cwd);
  fs::path in = dir.path() / u8path("in.txt");
  test::write_text(in, "from the stdin file");
  // These three are set in the parent. One must pass through untouched, one must be missing in the
  // child, and one must be overridden by set_env.
  ScopedEnv inherited("ZELK_PT_INHERITED", "kept");
  ScopedEnv removed("ZELK_PT_REMOVED", "should vanish");
  ScopedEnv replaced("ZELK_PT_REPLACED", "old");
  platform::SpawnOptions options;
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
  // The child reports the directory as the system sees it, with links resolved, so the expected
  // path is resolved as well.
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
  // The files are collected first and removed afterwards, so that the directory does not change
  // while it is being listed.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // These are in.txt and the child's .out and .err files; the working directory is no regular
  // file. Windows would refuse to remove any of them that the parent still had open.
  EXPECT_EQ(files.size(), 3u);
  for (const auto& f : files)
    EXPECT_TRUE(fs::remove(f, ec)) << f << ": " << ec.message();
}

TEST(PlatformSpawn, DefaultsGiveEmptyStdinAndTheParentsDirectory) {
  TempDir dir;
  // No stdin_file is given, so the child has to see the end of its input at once. The parent's own
  // input must not leak through, as the child would then wait on it.
  ChildResult r = run_child(dir, "report", {});
  EXPECT_EQ(r.status, std::optional<int>(23));
  std::error_code ec;
  EXPECT_EQ(r.out, "cwd=" + platform::path_to_utf8(fs::current_path(ec)) +
                       "\nstdin=\n");
}

TEST(PlatformSpawn, ArgumentsSurviveQuoting) {
  TempDir dir;
  // Windows passes a single command line that the child splits again, so empty arguments, spaces,
  // quotes and the backslashes before a quote all need care. "*?" must arrive without being
  // expanded to file names.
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
  // The length counts bytes, not characters: the entry with the accented letter and the emoji has
  // 3 + 2 + 1 + 4 = 10.
  for (const auto& a : args)
    expected += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(PlatformSpawn, ExitStatusesAndMissingProgram) {
  TempDir dir;
  // 0 and 255 are the ends of the one byte that POSIX keeps of an exit status.
  for (int status : {0, 1, 42, 255}) {
    ChildResult r = run_child(dir, "exit_with", {std::to_string(status)});
    EXPECT_EQ(r.status, std::optional<int>(status));
  }
  std::string err;
  // A program that cannot be started must show as a null result with a message, not as a child
  // that ends with some status.
  auto none =
      platform::spawn(dir.path() / u8path("no-such-program"), {}, {}, &err);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(err.empty());
  platform::SpawnOptions bad_cwd;
  bad_cwd.cwd = dir.path() / u8path("no-such-dir");
  err.clear();
  // The program itself exists, so the missing directory is the only thing that can make this spawn
  // fail.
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
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each child echoes its own tag, for example "3:2-1" for the tag "2-1". A file that ended
        // up with another child's output would not match.
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        platform::SpawnOptions o;
        o.stdout_file = dir.path() / u8path("out-" + tag);
        auto child = test::spawn_child("echo_args", {tag}, o);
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

TEST(PlatformInterrupt, CallbackRunsOnItsOwnThreadOncePerEvent) {
  TempDir dir;
  platform::SpawnOptions options;
  options.no_window = true;  // Windows: the child makes a console of its own
  ChildResult r = run_child(dir, "interrupt", {}, options);
  if (kWindows && r.status == std::optional<int>(10))
    GTEST_SKIP() << "no console can be made here";
  EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
  // The second installation was refused, each event was counted, and the callback ran on a thread
  // named "ctrl-c" and not on the main one.
  EXPECT_EQ(r.out, "first=1 second=0 one=1 two=1 main=0 name=ctrl-c");
}

// zelk never changes the code page of the console, which it shares with the
// shell that started it.
TEST(PlatformConsole, OutputCodePageIsLeftAlone) {
  if (!kWindows) GTEST_SKIP() << "console code pages are Windows only";
  TempDir dir;
  // Covers a run that succeeds and one that ends with status 2, so both ways out of zelk leave the
  // code page as it was.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--version"}, 0},
      {{"bogus-command"}, 2},
  };
  for (const auto& [zelk_args, status] : cases) {
    // The child takes the first argument as the file for zelk's output and passes on the others.
    std::vector<std::string> args{platform::path_to_utf8(dir.path() / u8path("zelk.out"))};
    args.insert(args.end(), zelk_args.begin(), zelk_args.end());
    platform::SpawnOptions options;
    options.no_window = true;  // the child makes a console of its own
    ChildResult r = run_child(dir, "console_code_page", args, options);
    if (r.status == std::optional<int>(10)) GTEST_SKIP() << "no console can be made here";
    if (r.status == std::optional<int>(15))
      GTEST_SKIP() << "this console keeps its code page (wine's does)";
    ASSERT_EQ(r.status, std::optional<int>(0)) << zelk_args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "status=" + std::to_string(status) + " cp=437") << zelk_args[0];
  }
}

TEST(PlatformSpawn, ChildGetsOnlyItsStandardDescriptors) {
  if (kWindows) GTEST_SKIP() << "descriptor listing is Linux-only";
  TempDir dir;
  std::string err;
  // The parent deliberately holds a listening socket, a lock file and an open stream. Each has a
  // descriptor that would show up in the child's list if it were inherited.
  auto listener = platform::tcp_listen_loopback(1, &err);
  auto lock = platform::lock_file(dir.path() / u8path("lock"), &err);
  ASSERT_TRUE(listener && lock) << err;
  std::ifstream held(dir.path() / u8path("lock"));
  ChildResult r = run_child(dir, "open_fds", {});
  EXPECT_EQ(r.status, std::optional<int>(0));
  // 0-2 and the descriptor of the listing itself.
  EXPECT_EQ(r.out, "0 1 2 3 ");
}

// ---- Sockets
// ---------------------------------------------------------------------

struct Pair {
  // Destroyed last, as it is declared first, so the listener is still there while the two streams
  // close.
  std::unique_ptr<platform::TcpListener> listener;
  std::uint16_t port = 0;
  std::unique_ptr<platform::TcpStream> client, server;
};

// Takes what follows the last colon as a decimal number: ":40123" at the end gives 40123. Text
// that is no number makes std::stoi throw.
std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(
      std::stoi(address.substr(address.rfind(':') + 1)));
}

// One thread is enough to build both ends, because a listening socket completes the handshake in
// the kernel and tcp_connect need not wait for accept. A failed step leaves the remaining members
// empty, and the callers assert on them.
Pair connected_pair() {
  Pair p;
  std::string err;
  p.listener = platform::tcp_listen_loopback(16, &err);
  EXPECT_TRUE(p.listener) << err;
  // The EXPECT above does not stop the function, so this return is what keeps the null listener
  // from being used.
  if (!p.listener) return p;
  auto address = p.listener->local_address(&err);
  EXPECT_TRUE(address) << err;
  if (!address) return p;
  EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u) << *address;
  p.port = port_of(*address);
  EXPECT_NE(p.port, 0);
  p.client = platform::tcp_connect("127.0.0.1", p.port, 5s, &err);
  EXPECT_TRUE(p.client) << err;
  EXPECT_TRUE(p.listener->wait_pending(5000));
  p.server = p.listener->accept();
  EXPECT_TRUE(p.server);
  return p;
}

// Gathers n bytes from as many reads as it takes, all under one deadline. It never asks for more
// than is missing, so what follows in the stream stays there for the next call.
std::string read_exactly(platform::TcpStream& s, std::size_t n) {
  std::string got;
  auto deadline = Clock::now() + 10s;
  while (got.size() < n) {
    char buf[4096];
    std::string err;
    long long r =
        s.read_some(buf, std::min(sizeof buf, n - got.size()), deadline, &err);
    // Both 0 (end of stream) and a negative result end the loop. Without the break, an ended
    // stream would be asked again for ever.
    if (r <= 0) {
      ADD_FAILURE() << "read_some: " << r << " " << err;
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

TEST(PlatformSocket, RoundTripBothWaysThenEndOfStream) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client && p.server);
  std::string err;
  std::string big(300000, '\0');
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a small shift or a swap
  // of neighbouring bytes shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  // Writing and reading have to overlap: if the buffers cannot hold all 300000 bytes, write_all
  // waits until the server side has read some.
  std::thread writer([&] {
    std::string e;
    EXPECT_TRUE(p.client->write_all(big.data(), big.size(), &e)) << e;
  });
  EXPECT_EQ(read_exactly(*p.server, big.size()), big);
  writer.join();
  ASSERT_TRUE(p.server->write_all("pong", 4, &err)) << err;
  EXPECT_EQ(read_exactly(*p.client, 4), "pong");
  EXPECT_TRUE(p.server->peer_is_same_user());
  EXPECT_TRUE(p.client->peer_is_same_user());
  // The client end is simply dropped, and the server still sees an ordinary end of stream. For
  // accepted streams a drop means a reset, as the test further down shows.
  p.client.reset();
  char c;
  EXPECT_EQ(p.server->read_some(&c, 1, Clock::now() + 10s, &err), 0) << err;
}

// Accepts one connection on a fresh listener whose address goes to
// args[0]/addr, reads a byte, says so in args[0]/read, and holds the
// connection until it is killed.
ZELK_TEST_CHILD(accept_and_hold) {
  const fs::path dir = u8path(args.at(0));
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  if (!listener) return 2;
  // Written aside and renamed, so that "addr" appears with its whole content and the parent cannot
  // read a partial address.
  test::write_text(dir / "addr.tmp", *listener->local_address(&err));
  fs::rename(dir / "addr.tmp", dir / "addr");
  if (!listener->wait_pending(30000)) return 3;
  auto stream = listener->accept();
  char c;
  if (!stream || stream->read_some(&c, 1, Clock::now() + 30s, &err) != 1) return 4;
  test::write_text(dir / "read", "");
  std::this_thread::sleep_for(60s);
  return 0;
}

// A peer waiting for our end of stream takes it as an answer, so an
// accepted stream ends in order only through close_orderly: dropping it,
// or the death of its process, resets the connection.
TEST(PlatformSocket, AcceptedStreamEndsInOrderOnlyWhenClosedSo) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing. They get the unique_ptr
    // itself, so that one of them can drop the stream.
    void (*end)(std::unique_ptr<platform::TcpStream>&);
    bool orderly;
  };
  const Case cases[] = {
      {"close_orderly",
       [](std::unique_ptr<platform::TcpStream>& s) {
         std::string err;
         EXPECT_TRUE(s->close_orderly(&err)) << err;
       },
       true},
      {"dropped", [](std::unique_ptr<platform::TcpStream>& s) { s.reset(); },
       false},
  };
  if (test::under_wine()) {
    GTEST_SKIP() << "wine closes a socket in order even with a zero linger time";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connected_pair();
    ASSERT_TRUE(p.client && p.server);
    std::string err;
    ASSERT_TRUE(p.client->write_all("x", 1, &err)) << err;
    // The client has finished sending and now waits for the answer, the state in which an orderly
    // end would be mistaken for one.
    ASSERT_TRUE(p.client->shutdown_write(&err)) << err;
    // Unread data in a socket can by itself cause a reset on closing, so the byte is taken out
    // before the stream ends.
    EXPECT_EQ(read_exactly(*p.server, 1), "x");
    c.end(p.server);
    char buf[4];
    err.clear();
    EXPECT_EQ(p.client->read_some(buf, sizeof buf, Clock::now() + 10s, &err),
              c.orderly ? 0 : -1)
        << err;
  }

  // The owner killed while it holds the connection.
  test::TempDir dir;
  auto child = test::spawn_child("accept_and_hold",
                                 {platform::path_to_utf8(dir.path())});
  ASSERT_TRUE(child);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir.path() / "addr"); }, 30s));
  std::string err;
  auto client = platform::tcp_connect(
      "127.0.0.1", port_of(test::read_text(dir.path() / "addr")), 5s, &err);
  ASSERT_TRUE(client) << err;
  ASSERT_TRUE(client->write_all("x", 1, &err)) << err;
  ASSERT_TRUE(client->shutdown_write(&err)) << err;
  // Waits until the child has accepted the connection and read the byte, so that the kill meets an
  // accepted stream with nothing left unread.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir.path() / "read"); }, 30s));
  child->kill();
  char buf[4];
  err.clear();
  EXPECT_EQ(client->read_some(buf, sizeof buf, Clock::now() + 10s, &err), -1)
      << "a killed owner's connection ended in order";
}

TEST(PlatformSocket, WaitPendingTimesOutWithoutAConnection) {
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(listener) << err;
  EXPECT_FALSE(listener->wait_pending(50));
  EXPECT_FALSE(listener->wait_pending(0));
  // The system's poll treats a negative time as endless, so wait_pending must not pass -5 on as it
  // is.
  EXPECT_FALSE(listener->wait_pending(-5));
}

TEST(PlatformSocket, ReadSomeHonoursItsDeadlineOnASilentPeer) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client && p.server);
  // With 0 ms the deadline is already due when the read starts; with 200 ms the call really has to
  // wait. The upper limit of 5 s more leaves room for a busy machine.
  for (auto wait : {0ms, 200ms}) {
    std::string err;
    char buf[8];
    auto start = Clock::now();
    auto deadline = start + wait;
    EXPECT_EQ(p.server->read_some(buf, sizeof buf, deadline, &err), -1);
    EXPECT_EQ(err, "timed out");
    EXPECT_GE(Clock::now(), deadline) << "returned before the deadline";
    EXPECT_LT(Clock::now() - start, wait + 5s) << "overslept the deadline";
  }
  // Data that is already there is read even at a passed deadline.
  std::string err;
  ASSERT_TRUE(p.client->write_all("z", 1, &err)) << err;
  char c = 0;
  // The byte may still be on its way when write_all returns, so the read is repeated. Each try has
  // a deadline that has been reached, which shows that waiting data comes before the time-out.
  ASSERT_TRUE(test::wait_until(
      [&] { return p.server->read_some(&c, 1, Clock::now(), &err) == 1; },
      10s));
  EXPECT_EQ(c, 'z');
}

TEST(PlatformSocket, WriteToAClosedPeerFailsWithoutEndingTheProcess) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client && p.server);
  p.server.reset();
  std::string chunk(65536, 'w'), err;
  // The kernel may accept some chunks before the news of the closed peer arrives, so only a later
  // write fails. By default SIGPIPE would end a POSIX process at that point.
  bool failed = test::wait_until(
      [&] { return !p.client->write_all(chunk.data(), chunk.size(), &err); },
      20s);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(err.empty());
}

// A peer that takes nothing (it never accepts, say) fails a write at its
// deadline instead of holding the writer for ever.
TEST(PlatformSocket, WriteToAPeerThatTakesNothingEndsAtTheDeadline) {
  std::string err;
  auto listener = platform::tcp_listen_loopback(1, &err);
  ASSERT_TRUE(listener) << err;
  // The kernel queues the connection for the listener, so connecting works without an accept. As
  // nobody reads, the buffers fill up and the write below has to stop at its deadline.
  auto client = platform::tcp_connect("127.0.0.1", port_of(*listener->local_address(&err)),
                                      5s, &err);
  ASSERT_TRUE(client) << err;
  const std::string big(64 << 20, 'x');  // more than both buffers hold
  EXPECT_FALSE(client->write_all(big.data(), big.size(), Clock::now() + 300ms, &err));
  EXPECT_EQ(err.rfind("send: ", 0), 0u) << err;
}

TEST(PlatformSocket, ConnectErrors) {
  std::string err;
  std::uint16_t closed_port;
  {
    // This listener exists only to obtain a free port number. It is closed at the end of the
    // scope, so the connection below meets a port without a listener.
    auto l = platform::tcp_listen_loopback(1, &err);
    ASSERT_TRUE(l) << err;
    closed_port = port_of(*l->local_address(&err));
  }
  auto refused = platform::tcp_connect("127.0.0.1", closed_port, 5s, &err);
  EXPECT_EQ(refused, nullptr);
  std::string prefix =
      "connect(127.0.0.1:" + std::to_string(closed_port) + "): ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size()) << err;
  // None of these is a dotted IPv4 address in numbers: a name, an empty text, an octet above 255
  // and an IPv6 form. Each has to give null and a message.
  for (const char* host : {"localhost", "", "127.0.0.256", "[::1]"}) {
    err.clear();
    EXPECT_EQ(platform::tcp_connect(host, 1, 1s, &err), nullptr) << host;
    EXPECT_FALSE(err.empty()) << host;
  }
}

// A peer that reset before it was checked can no longer be tied to an
// owner, also when a socket listening on the peer's own address has one
// (another user could have placed it there).
TEST(PlatformSocket, ResetPeerIsNotTakenForTheListenerOnItsAddress) {
#ifdef _WIN32
  GTEST_SKIP() << "the owner lookup on Windows matches both ends in its table";
#else
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(listener) << err;
  const auto port = port_of(*listener->local_address(&err));
  const int one = 1;
  auto loopback = [](std::uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    return a;
  };
  auto as_addr = [](sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); };
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_GE(squatter, 0);
  ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Binding to port 0 makes the kernel pick one, and getsockname stores it in `from` for the
  // squatter's bind.
  sockaddr_in from = loopback(0);
  ASSERT_EQ(::bind(client, as_addr(from), sizeof from), 0) << errno;
  socklen_t len = sizeof from;
  ASSERT_EQ(::getsockname(client, as_addr(from), &len), 0);
  // This works on Linux only while neither socket is listening and both have SO_REUSEADDR set, so
  // the order of bind, bind, listen and connect matters.
  ASSERT_EQ(::bind(squatter, as_addr(from), sizeof from), 0) << errno;
  ASSERT_EQ(::listen(squatter, 1), 0) << errno;
  sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(client, as_addr(to), sizeof to), 0) << errno;
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  // With lingering on and zero seconds, close drops the connection with a reset, so no socket of
  // the peer remains to be looked up.
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  ASSERT_TRUE(listener->wait_pending(10000));
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  std::string why;
  // What is left on the peer's address is the squatter, a socket of this same user. A lookup that
  // ignored the other end of the connection would find it and say yes.
  EXPECT_FALSE(conn->peer_is_same_user(&why));
  EXPECT_FALSE(why.empty());
  ::close(squatter);
#endif
}

TEST(PlatformSocket, PeerOfAnotherUserIsNotTheSameUser) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second account; Linux root only";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as nobody";
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(listener) << err;
  auto port = port_of(*listener->local_address(&err));
  // The child starts as root and becomes nobody before it opens its socket, so the connection
  // belongs to the other account from the start.
  auto child = test::spawn_child("foreign_peer", {std::to_string(port)});
  ASSERT_TRUE(child);
  ASSERT_TRUE(listener->wait_pending(20000));
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  char c;
  ASSERT_EQ(conn->read_some(&c, 1, Clock::now() + 10s, &err), 1) << err;
  // The child waits for the end of the stream after its one byte, so its socket still exists while
  // its owner is looked up.
  EXPECT_FALSE(conn->peer_is_same_user());
  // An orderly close is what lets the child end with 0. A dropped stream would reach it as a
  // reset, and the status below would be 5.
  EXPECT_TRUE(conn->close_orderly(&err)) << err;
  EXPECT_EQ(child->wait_for(30s), std::optional<int>(0));
#endif
}

}  // namespace
}  // namespace zelk
