// The hand-off successor's start: it shares this process's standard streams
// and nothing else, this process's own streams stay as they were, and a
// failed wait for it is an error, never a status.
#include "common/successor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include "test_support.h"

#ifdef _WIN32
#include "platform/win32_internal.h"
#endif

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> child_args(const std::string& name,
                                    std::vector<std::string> rest = {}) {
  std::vector<std::string> args{"--child", name};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

ZELK_TEST_CHILD(say_hello) {
  (void)args;
  return platform::write_standard_output("hello\n", nullptr) ? 0 : 3;
}

#ifdef _WIN32
bool inheritable(DWORD which) {
  DWORD flags = 0;
  return ::GetHandleInformation(::GetStdHandle(which), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}
#endif

// With its standard handles not inheritable (POSIX: close-on-exec as they
// are), starts "say_hello" through spawn_and_wait and ends with 0 when the
// handles are as before, 1 when one was changed, 99 when the start failed.
ZELK_TEST_CHILD(relay_keeps_streams) {
  (void)args;
#ifdef _WIN32
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which)
    ::SetHandleInformation(::GetStdHandle(w), HANDLE_FLAG_INHERIT, 0);
#else
  int flags_before[3];
  for (int fd = 0; fd < 3; ++fd) flags_before[fd] = ::fcntl(fd, F_GETFD);
#endif
  auto r = spawn_and_wait(*platform::current_exe_path(),
                          child_args("say_hello"), {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 99;
  }
  if (r.value() != 0) return 98;
#ifdef _WIN32
  for (DWORD w : which) {
    if (inheritable(w)) return 1;
  }
#else
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != flags_before[fd]) return 1;
  }
#endif
  return 0;
}

TEST(SuccessorSpawn, SharesTheStreamsAndLeavesThemAsTheyWere) {
  TempDir dir;
  platform::SpawnOptions o;
  o.stdout_file = dir.path() / "out.txt";
  o.stderr_file = dir.path() / "err.txt";
  auto relay = test::spawn_child("relay_keeps_streams", {}, o);
  ASSERT_TRUE(relay);
  auto status = relay->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << test::read_text(o.stderr_file);
  EXPECT_EQ(test::read_text(o.stdout_file), "hello\n");
}

#ifdef _WIN32
// Exits with 1 when the handle value args[0] is open in this process on a
// file whose name ends with args[1], else 0.
ZELK_TEST_CHILD(probe_handle) {
  auto h = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::stoull(args.at(0))));
  wchar_t buf[1024];
  DWORD n = ::GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 1024) return 0;
  std::string name = platform::path_to_utf8(fs::path(std::wstring(buf, n)));
  const std::string& suffix = args.at(1);
  return name.size() >= suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(),
                              suffix) == 0
             ? 1
             : 0;
}

// Opens the file args[0] with an inheritable handle; with args[1] "none"
// first removes all three standard handles. Then starts "probe_handle"
// through spawn_and_wait and ends with its status (99 when it cannot start).
ZELK_TEST_CHILD(relay_with_inheritable_file) {
  const fs::path file = platform::path_from_utf8(args.at(0));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return 97;
  if (args.at(1) == "none") {
    for (DWORD w : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      ::SetStdHandle(w, nullptr);
  }
  auto r = spawn_and_wait(
      *platform::current_exe_path(),
      child_args("probe_handle",
                 {std::to_string(reinterpret_cast<std::uintptr_t>(h)),
                  platform::path_to_utf8(file.filename())}),
      {});
  if (!r) return 99;
  return r.value();
}

TEST(SuccessorSpawn, NoOtherInheritableHandleReachesTheSuccessor) {
  for (const char* streams : {"standard", "none"}) {
    SCOPED_TRACE(std::string("standard handles: ") + streams);
    TempDir dir;
    platform::SpawnOptions o;
    o.stdout_file = dir.path() / "out.txt";
    o.stderr_file = dir.path() / "err.txt";
    auto relay = test::spawn_child(
        "relay_with_inheritable_file",
        {platform::path_to_utf8(dir.path() / "inheritable-probe.txt"), streams},
        o);
    ASSERT_TRUE(relay);
    auto status = relay->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << "1: the successor inherited the file handle\n"
                          << test::read_text(o.stderr_file);
  }
}

// Waits until the file args[0] exists (at most a minute), then ends with 5.
ZELK_TEST_CHILD(end_when_told) {
  test::wait_until(
      [&] { return fs::exists(platform::path_from_utf8(args.at(0))); }, 60s);
  return 5;
}

TEST(SuccessorStatus, AFailedWaitOrExitCodeIsAnErrorText) {
  struct Case {
    const char* name;
    DWORD access;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"no right to wait", PROCESS_QUERY_LIMITED_INFORMATION,
       "WaitForSingleObject: "},
      {"no right to read the exit code", SYNCHRONIZE, "GetExitCodeProcess: "},
      {"both rights", SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path told = dir.path() / "end-now";
    auto child =
        test::spawn_child("end_when_told", {platform::path_to_utf8(told)});
    ASSERT_TRUE(child);
    HANDLE h = ::OpenProcess(c.access, FALSE, child->pid());
    ASSERT_NE(h, nullptr);
    test::write_text(told, "");
    ASSERT_EQ(child->wait_for(60s), 5);
    std::string err;
    auto status = platform::win32::exit_status_after_wait(h, &err);
    ::CloseHandle(h);
    if (c.expected_prefix.empty()) {
      ASSERT_TRUE(status) << err;
      EXPECT_EQ(*status, 5);
    } else {
      ASSERT_FALSE(status) << "status " << *status;
      EXPECT_EQ(err.rfind(c.expected_prefix, 0), 0u) << err;
    }
  }
}
#endif

}  // namespace
}  // namespace zelk
