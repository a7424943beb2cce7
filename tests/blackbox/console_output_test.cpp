// Standard output and error by handle kind: files and pipes get the UTF-8
// bytes as written, a character split across writes included; a Windows
// console shows the characters whatever its code page, which nobody but the
// console's owner changes.
#if defined(_WIN32) && !defined(NTDDI_VERSION)
#define NTDDI_VERSION 0x0A000006  // pseudo consoles: Windows 10 1809
#endif
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/diag.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// A check mark split across two writes, then a warning sign, on each stream.
void write_split_characters() {
  (void)platform::write_standard_output("out A\xe2\x9c", nullptr);
  (void)platform::write_standard_output("\x93 B\n", nullptr);
  write_stderr("err \xe2\x9a");
  write_stderr("\xa0 W\n");
}

ZELK_TEST_CHILD(split_writes) {
  (void)args;
  write_split_characters();
  return 0;
}

TEST(StandardStreams, FilesGetTheBytesAsWritten) {
  TempDir dir;
  platform::SpawnOptions options;
  options.stdout_file = dir.path() / "out.txt";
  options.stderr_file = dir.path() / "err.txt";
  auto child = spawn_child("split_writes", {}, options);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait_for(60s), 0);
  EXPECT_EQ(printable(read_text(options.stdout_file)),
            printable("out A\xe2\x9c\x93 B\n"));
  EXPECT_EQ(printable(read_text(options.stderr_file)),
            printable("err \xe2\x9a\xa0 W\n"));
}

#ifdef _WIN32
// The code page the console is set to before anything is written: not
// UTF-8, so bytes written as they are would show as other characters.
constexpr UINT kConsoleCodePage = 437;

// On the pseudo console it was started on, at code page 437 and with
// standard output and error both on the console: runs args[1] ("self"
// writes here, "zelk" starts a listener on the console and kills it once
// idle), then writes the console's code page during and after the run to
// the file args[0].
ZELK_TEST_CHILD(on_console) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode))
    return 10;
  if (!::SetConsoleOutputCP(kConsoleCodePage) ||
      ::GetConsoleOutputCP() != kConsoleCodePage)
    return 11;
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  ::SetStdHandle(STD_ERROR_HANDLE, console);
  const fs::path report = platform::path_from_utf8(args.at(0));
  UINT during = 0;
  if (args.at(1) == "self") {
    write_split_characters();
    during = ::GetConsoleOutputCP();
  } else {
    const fs::path dir = report.parent_path(), home = dir / "home";
    platform::SpawnOptions options = zelk_env(home, dir, dir, Trace::off);
    auto listener = platform::spawn(
        zelk_exe(), {"poll", "cp", "--poll-ms", "100"}, options, nullptr);
    if (!listener) return 12;
    const bool idle = wait_until(
        [&] { return fs::exists(home / "nestory" / "cp" / ".idle-ready"); },
        kStartLimit);
    during = ::GetConsoleOutputCP();
    // Ended the way many hosts end a child: nothing of the listener's own
    // ending runs.
    listener->kill();
    (void)listener->wait_for(kStartLimit);
    if (!idle) return 13;
  }
  write_text(report, "during=" + std::to_string(during) +
                         " after=" + std::to_string(::GetConsoleOutputCP()));
  return 0;
}

// The console's rendering as UTF-8 text, its control sequences left out
// except cursor moves forward, which stand for blanks.
std::string without_control_sequences(const std::string& vt) {
  std::string text;
  for (std::size_t i = 0; i < vt.size(); ++i) {
    if (vt[i] != '\x1b') {
      text += vt[i];
      continue;
    }
    if (i + 1 < vt.size() && vt[i + 1] == '[') {
      const std::size_t start = i + 2;
      i = start;
      while (i < vt.size() && !(vt[i] >= 0x40 && vt[i] <= 0x7e)) ++i;
      if (i < vt.size() && vt[i] == 'C') {
        const std::string count = vt.substr(start, i - start);
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
    } else {
      ++i;
    }
  }
  return text;
}

struct ConsoleRun {
  std::optional<int> status;
  std::string report, screen;
};

// Runs "on_console" on a pseudo console of its own and collects what the
// console rendered. nullopt status when no pseudo console can be made.
ConsoleRun run_on_console(const TempDir& dir, const std::string& what) {
  ConsoleRun run;
  const fs::path report = dir.path() / "report.txt";
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr,
         out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, nullptr, 0)) return run;
  if (!::CreatePipe(&out_read, &out_write, nullptr, 0)) return run;
  HPCON console = nullptr;
  if (FAILED(::CreatePseudoConsole(COORD{200, 50}, in_read, out_write, 0,
                                   &console)))
    return run;
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  std::string rendered;
  std::thread reader([&] {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(out_read, buf, sizeof buf, &got, nullptr) && got > 0)
      rendered.append(buf, got);
  });

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrs(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                              console, sizeof console, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list;
  std::wstring cmd = L"\"" + platform::current_exe_path()->native() +
                     L"\" --child on_console \"" + report.native() + L"\" " +
                     platform::path_from_utf8(what).native();
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &si.StartupInfo, &pi)) {
    if (::WaitForSingleObject(pi.hProcess, 90000) != WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 10000);
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code))
      run.status = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::DeleteProcThreadAttributeList(list);
  ::ClosePseudoConsole(console);
  ::CloseHandle(in_write);
  reader.join();
  ::CloseHandle(out_read);
  run.report = read_text(report);
  run.screen = without_control_sequences(rendered);
  return run;
}

const std::string kCodePageUnchanged = "during=437 after=437";

TEST(StandardStreams, AConsoleShowsCharactersSplitAcrossWrites) {
  TempDir dir;
  ConsoleRun run = run_on_console(dir, "self");
  if (!run.status || *run.status == 10)
    GTEST_SKIP() << "no pseudo console here";
  ASSERT_EQ(run.status, std::optional<int>(0));
  EXPECT_EQ(run.report, kCodePageUnchanged);
  EXPECT_NE(run.screen.find("out A\u2713 B"), std::string::npos)
      << printable(run.screen);
  EXPECT_NE(run.screen.find("err \u26a0 W"), std::string::npos)
      << printable(run.screen);
}

TEST(StandardStreams, AListenerOnAConsoleLeavesItsCodePageAlone) {
  TempDir dir;
  ConsoleRun run = run_on_console(dir, "zelk");
  if (!run.status || *run.status == 10)
    GTEST_SKIP() << "no pseudo console here";
  ASSERT_EQ(run.status, std::optional<int>(0)) << printable(run.screen);
  EXPECT_EQ(run.report, kCodePageUnchanged);
  EXPECT_NE(run.screen.find("\u2713 READY:cp (drav v"), std::string::npos)
      << printable(run.screen);
}
#endif

}  // namespace
}  // namespace zelk::test
