// Other processes on Windows: whether they run, what they run, their end
// (awaited on a process handle), and the process table.
#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

// After <windows.h>, which the internal header brings.
#include <tlhelp32.h>

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return false;
  // A handle held somewhere keeps an ended process openable.
  DWORD code = 0;
  return !::GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE;
}

bool process_runs_this_executable(std::uint32_t pid) {
  if (pid == 0) return false;
  static const std::optional<fs::path> mine = current_exe_path();
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  if (!mine || !h.valid() || !::GetExitCodeProcess(h.get(), &code) ||
      code != STILL_ACTIVE)
    return false;
  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(h.get(), 0, image.data(), &n)) {
      image.resize(n);
      break;
    }
    // Unreadable (another user's process, say): not ours.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() > 32768)
      return false;
    image.resize(image.size() * 2);
  }
  const std::wstring theirs = fs::path(image).filename().wstring();
  const std::wstring own = mine->filename().wstring();
  return ::CompareStringOrdinal(theirs.c_str(), static_cast<int>(theirs.size()),
                                own.c_str(), static_cast<int>(own.size()),
                                TRUE) == CSTR_EQUAL;
}

namespace {

// Signaled once the process has ended. A wait that fails (WAIT_FAILED: a
// handle without SYNCHRONIZE, say) tells nothing about the process and is
// never taken for its end: from then on the watch polls the process instead.
// The handle keeps the pid from being given to another process meanwhile,
// so asking by pid is safe while it is held.
class HandleWatch final : public ProcessWatch {
 public:
  HandleWatch(UniqueHandle h, DWORD pid) : h_(std::move(h)), pid_(pid) {}

  bool wait_for_end(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!waits_fail_) {
      const auto ms =
          std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1);
      switch (reading_of_wait(
          ::WaitForSingleObject(h_.get(), static_cast<DWORD>(ms)))) {
        case EndReading::kEnded: return true;
        case EndReading::kRunning: return false;
        case EndReading::kUnknown: waits_fail_ = true; break;
      }
    }
    for (;;) {
      if (look() == EndReading::kEnded) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          std::chrono::milliseconds(20), deadline - now));
    }
  }

 private:
  // One look without waiting: the handle's exit code where it may ask for
  // it, else the process opened anew by pid. What cannot be told counts as
  // still running, so a wait runs out rather than ends early.
  EndReading look() const {
    DWORD code = 0;
    const BOOL ok = ::GetExitCodeProcess(h_.get(), &code);
    EndReading r = reading_of_exit_code(ok != 0, code);
    if (r != EndReading::kUnknown) return r;
    UniqueHandle again(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_));
    if (!again.valid()) return reading_of_open_failure(::GetLastError());
    code = 0;
    const BOOL asked = ::GetExitCodeProcess(again.get(), &code);
    return reading_of_exit_code(asked != 0, code);
  }

  UniqueHandle h_;
  const DWORD pid_;
  bool waits_fail_ = false;
};

}  // namespace

EndReading win32::reading_of_wait(DWORD result) {
  switch (result) {
    case WAIT_OBJECT_0: return EndReading::kEnded;
    case WAIT_TIMEOUT: return EndReading::kRunning;
    default:  // WAIT_FAILED; a process handle gives nothing else
      return EndReading::kUnknown;
  }
}

EndReading win32::reading_of_exit_code(bool ok, DWORD code) {
  if (!ok) return EndReading::kUnknown;
  return code == STILL_ACTIVE ? EndReading::kRunning : EndReading::kEnded;
}

EndReading win32::reading_of_open_failure(DWORD error) {
  return error == ERROR_INVALID_PARAMETER ? EndReading::kEnded
                                          : EndReading::kUnknown;
}

std::unique_ptr<ProcessWatch> win32::watch_process_handle(UniqueHandle process,
                                                          DWORD pid) {
  return std::make_unique<HandleWatch>(std::move(process), pid);
}

std::unique_ptr<ProcessWatch> watch_process(std::uint32_t pid) {
  if (pid != 0) {
    // The query right lets a watch whose waits fail read the exit code.
    UniqueHandle h(::OpenProcess(
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid() && ::GetLastError() != ERROR_INVALID_PARAMETER)
      h.reset(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (h.valid()) return watch_process_handle(std::move(h), pid);
    // No such process; a process refused to us is asked after by pid.
    if (::GetLastError() == ERROR_INVALID_PARAMETER) pid = 0;
  }
  return std::make_unique<detail::PollingProcessWatch>(pid);
}

std::optional<std::vector<ProcessEntry>> process_table() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  std::vector<ProcessEntry> table;
  PROCESSENTRY32W pe;
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap.get(), &pe); more;
       pe.dwSize = sizeof pe, more = ::Process32NextW(snap.get(), &pe)) {
    std::size_t len = 0;
    while (len < MAX_PATH && pe.szExeFile[len] != L'\0') ++len;
    table.push_back({pe.th32ProcessID, pe.th32ParentProcessID,
                     narrow(std::wstring_view(pe.szExeFile, len))});
  }
  return table;
}

std::optional<fs::path> current_exe_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(),
                                   static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // truncated
  }
}

}  // namespace zelk::platform
