// Helpers shared by the Win32 twins of the platform seam: UTF-16 text,
// handles and error text. Included only by src/platform/*-win32.cpp (and
// by the Windows side of the platform tests).
#pragma once

// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform-internal.h"
#include "platform/platform.h"

namespace zelk::platform::win32 {

using detail::Clock;
using detail::ms_until;
using detail::set_err;

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(),
                                static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
  return w;
}

inline std::optional<std::wstring> widen_strict(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                        static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::optional<std::string> narrow_with(std::wstring_view w,
                                              DWORD flags) {
  if (w.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, flags, w.data(),
                                static_cast<int>(w.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()),
                        s.data(), n, nullptr, nullptr);
  return s;
}

// Lone surrogates become U+FFFD.
inline std::string narrow(std::wstring_view w) {
  return narrow_with(w, 0).value_or(std::string());
}

inline std::optional<std::string> narrow_strict(std::wstring_view w) {
  return narrow_with(w, WC_ERR_INVALID_CHARS);
}

inline std::string win_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || !buf) return "OS error " + std::to_string(code);
  std::wstring msg(buf, n);
  ::LocalFree(buf);
  while (!msg.empty() &&
         (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' '))
    msg.pop_back();
  return narrow(msg);
}

inline std::string step_error(const std::string& step, DWORD code) {
  return step + ": " + win_error_text(code);
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE |
                            FILE_SHARE_DELETE;

// What the wide file APIs get for a path: see long_path.
std::wstring sys_path(const std::filesystem::path& path);

// Every "name=value" entry of the process environment, as the system lists
// them (including the hidden per-drive "=C:=..." entries).
std::vector<std::wstring> environment_entries();
// The name part of an entry; a leading '=' belongs to the name.
std::wstring_view entry_name(std::wstring_view entry);
// Environment names compare without regard to case.
bool same_name(std::wstring_view a, std::wstring_view b);

// UTF-16 text as the wide APIs take it (wchar_t is 16 bits here).
inline std::wstring to_wide(const std::u16string& s) {
  return std::wstring(s.begin(), s.end());
}

// What a new process gets besides its command line. Its standard handles
// must be inheritable (or null); they are the only handles it inherits.
struct ProcessStart {
  const wchar_t* application = nullptr;  // null: the command line names it
  std::wstring command_line;             // CreateProcessW may write into it
  wchar_t* environment = nullptr;        // a UTF-16 block; null: ours
  const wchar_t* cwd = nullptr;          // null: ours
  HANDLE std_in = nullptr, std_out = nullptr, std_err = nullptr;
  DWORD flags = 0;  // creation flags; the ones a handle list needs are added
};
// The call that failed in create_process.
enum class StartStep {
  kAttributeSize,
  kAttributeInit,
  kAttributeUpdate,
  kCreate
};
// The one way a process starts: CreateProcessW with a handle list that
// passes exactly the standard handles (nothing is inherited when all are
// null). False with the failed step and its error code.
bool create_process(ProcessStart& start, PROCESS_INFORMATION* pi,
                    StartStep* failed, DWORD* error);
// "<step>: <system message>" for a failed create_process; names
// CreateProcessW(<what>) for its last step.
std::string start_error_text(StartStep failed, DWORD error,
                             const std::string& what);
// The same failure in the fixed words of the hand-off (run_in_foreground):
// "InitializeProcThreadAttributeList size probe failed" (or "... init
// failed"), "UpdateProcThreadAttribute failed", "CreateProcessW failed
// (err=<code in decimal>)".
std::string handoff_start_error_text(StartStep failed, DWORD error);

// The exit status of an ended process, waited for without a time limit;
// nullopt with *err when the wait or the exit-code call fails, never a
// status. STILL_ACTIVE (259) cannot be told apart from a process that still
// runs and reads as -1.
std::optional<int> exit_status_after_wait(HANDLE process, std::string* err);

// Starts Winsock on first use (it is never stopped); false with *err.
bool winsock_ready(std::string* err);

// What a waker made by make_waker sets when woken: a manual-reset event, and
// a socket that turns readable (POLLRDNORM); nullptr and INVALID_SOCKET for
// none.
HANDLE waker_event(const Waker* waker);
SOCKET waker_socket(const Waker* waker);

// Opens path (made when missing; every sharing allowed) and locks the byte at
// lock_offset exclusively, trying again every millisecond until wait has
// passed. The handle, or an invalid one: with *err set when a call failed,
// without when another holder kept the lock.
UniqueHandle open_locked(const std::filesystem::path& path, DWORD lock_offset,
                         std::chrono::milliseconds wait, std::string* err);

// What one look at a process says about its end.
enum class EndReading { kEnded, kRunning, kUnknown };
// WaitForSingleObject on a process handle: WAIT_OBJECT_0 is its end,
// WAIT_TIMEOUT that it still runs. WAIT_FAILED (a handle without
// SYNCHRONIZE, say) says nothing about the process: a failed wait is never
// an ending.
EndReading reading_of_wait(DWORD result);
// GetExitCodeProcess: STILL_ACTIVE while it runs (and for a process that
// ended with 259, which then reads as running: a wait runs out instead of
// ending early); a failed call says nothing.
EndReading reading_of_exit_code(bool ok, DWORD code);
// OpenProcess by pid failing: ERROR_INVALID_PARAMETER means that no process
// has the pid (ended); any other error (access denied) says nothing.
EndReading reading_of_open_failure(DWORD error);
// The watch behind watch_process, on a handle opened for pid.
std::unique_ptr<ProcessWatch> watch_process_handle(UniqueHandle process,
                                                   DWORD pid);

// How a helper tool is started, in the order tried: in a kill-on-close job
// of its own; having left the job this process is in
// (CREATE_BREAKAWAY_FROM_JOB), in a job of its own; without a job of its
// own, ended alone with TerminateProcess on a time-out.
enum class ToolStart { kInOwnJob, kBrokenAway, kWithoutJob };
// The step at which an attempt failed: creating the process, or putting it
// into the job.
enum class ToolStartStep { kCreate, kAssign };
// The next way to try after a failed one; nullopt: the run fails.
std::optional<ToolStart> next_tool_start(ToolStart tried, ToolStartStep failed);

// Writes out a character that a console write held back, before the process
// ends.
void flush_held_back_output();

// Whether attributes and reparse tag name a link: symbolic links and
// junctions are name surrogates; other reparse points (cloud placeholders,
// deduplicated files) stand for their own data.
bool is_link_tag(DWORD attrs, DWORD tag);
// Attributes and reparse tag of an open handle; false when unreadable.
bool handle_tag(HANDLE h, FILE_ATTRIBUTE_TAG_INFO* info);

// The TOKEN_USER of a process's token (its user's sid), as raw bytes;
// nullopt when the token cannot be read.
std::optional<std::vector<unsigned char>> token_user(HANDLE process);

// The security of a directory private to the user, as POSIX mode 0700 is:
// a protected DACL (nothing inherited from the parent) that grants full
// control to the process's user, SYSTEM and Administrators, inherited by
// the files and directories created below. attributes() is null, with
// error() the reason, when it could not be built. Not copyable: the
// attributes point into the object.
class PrivateDirectorySecurity {
 public:
  PrivateDirectorySecurity();
  PrivateDirectorySecurity(const PrivateDirectorySecurity&) = delete;
  PrivateDirectorySecurity& operator=(const PrivateDirectorySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return error_ ? nullptr : &sa_; }
  DWORD error() const { return error_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  BYTE system_[SECURITY_MAX_SID_SIZE] = {};
  BYTE admins_[SECURITY_MAX_SID_SIZE] = {};
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  DWORD error_ = ERROR_SUCCESS;
};

// The peer checks of a connected stream whose ends are mine and theirs
// (see TcpStream); on refusal *why says why.
bool peer_is_same_user(const sockaddr_storage& mine,
                       const sockaddr_storage& theirs, std::string* why);
bool peer_is_held_by(const sockaddr_storage& mine,
                     const sockaddr_storage& theirs, std::uint32_t pid,
                     std::string* why);

}  // namespace zelk::platform::win32
