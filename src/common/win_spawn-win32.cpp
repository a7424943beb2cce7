// The Win32 side of the listener spawn: CreateProcessW with copies of the
// console's standard handles as the only inherited handles, out of the
// parent's job when the job allows it.
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "win_spawn.h"

namespace zelk {

namespace fs = std::filesystem;

const char* const kListenerExeName = "zelk.exe";

namespace {

// Deletes an initialised attribute list once, whatever the outcome.
class AttributeListGuard {
 public:
  explicit AttributeListGuard(LPPROC_THREAD_ATTRIBUTE_LIST list) : list_(list) {}
  ~AttributeListGuard() { reset(); }
  AttributeListGuard(const AttributeListGuard&) = delete;
  AttributeListGuard& operator=(const AttributeListGuard&) = delete;
  void reset() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
    list_ = nullptr;
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list_;
};

std::wstring to_wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

namespace detail {

// The exit status of an ended child; a wait or exit-code failure is an error
// text, never a status. STILL_ACTIVE (259) cannot be told apart from a child
// that still runs and reads as -1.
Result<std::int32_t> successor_status(HANDLE process) {
  const DWORD waited = ::WaitForSingleObject(process, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    if (waited == WAIT_FAILED) return Error{platform::last_error_text("WaitForSingleObject")};
    return Error{"WaitForSingleObject: unexpected result " + std::to_string(waited)};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code))
    return Error{platform::last_error_text("GetExitCodeProcess")};
  if (code == STILL_ACTIVE) return -1;
  return static_cast<std::int32_t>(code);
}

}  // namespace detail

std::optional<std::string> user_profile_dir() { return platform::get_env("USERPROFILE"); }

std::optional<std::string> read_file_shared(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, n);
  }
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  // The file system's own name for the open file: links followed, 8.3 names
  // expanded and the letter case as stored, which a lexical canonical form
  // does not give.
  HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < buf.size()) break;
    buf.resize(n);  // n counts the terminating NUL when the buffer is short
  }
  ::CloseHandle(h);
  if (n == 0) return std::nullopt;
  buf.resize(n);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf.replace(0, 8, L"\\\\");
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf.erase(0, 4);
  }
  return fs::path(buf);
}

Result<std::int32_t> spawn_and_wait(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const EnvVars& vars) {
  // The successor gets inheritable duplicates of our standard handles, and
  // only those (the handle list); the originals are never made inheritable,
  // and the duplicates are closed again once it has started.
  HANDLE std_handles[3] = {};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE originals[3] = {};
  std::vector<HANDLE> inherited;
  struct Duplicates {
    std::vector<HANDLE> handles;
    ~Duplicates() { close(); }
    void close() {
      for (HANDLE h : handles) ::CloseHandle(h);
      handles.clear();
    }
  } duplicates;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(which[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    originals[i] = h;
    // One stream often serves as both output and error: one duplicate for
    // both, since a handle listed twice makes CreateProcessW refuse the list.
    for (int k = 0; k < i; ++k) {
      if (originals[k] == h) std_handles[i] = std_handles[k];
    }
    if (std_handles[i]) continue;
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
      return Error{platform::last_error_text("DuplicateHandle")};
    duplicates.handles.push_back(dup);
    std_handles[i] = dup;
    inherited.push_back(dup);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return Error{"InitializeProcThreadAttributeList size probe failed"};
  std::vector<unsigned char> buffer(size, 0);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return Error{"InitializeProcThreadAttributeList init failed"};
  AttributeListGuard guard(list);
  // Inheritance only ever with the list: without a valid standard handle
  // the child inherits nothing.
  const bool use_list = !inherited.empty();
  if (use_list &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return Error{"UpdateProcThreadAttribute failed"};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = use_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];
  si.lpAttributeList = use_list ? list : nullptr;

  auto env = build_environment_block(vars);
  std::wstring env_wide = env ? to_wide(*env) : std::wstring();
  DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
  if (use_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (env) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD creation_flags) {
    // CreateProcessW may write into the command line, so each attempt gets
    // a fresh copy.
    std::wstring cmd = to_wide(build_command_line(exe, args));
    return ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, use_list ? TRUE : FALSE,
                            creation_flags, env ? env_wide.data() : nullptr, nullptr,
                            &si.StartupInfo, &pi);
  };
  BOOL ok = create(flags);
  DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (!ok && error == ERROR_ACCESS_DENIED) {
    // The parent's job forbids breakaway: stay in it.
    ok = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    error = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  guard.reset();
  duplicates.close();  // the child has its own copies now
  if (!ok) return Error{"CreateProcessW failed (err=" + std::to_string(error) + ")"};
  ::CloseHandle(pi.hThread);
  auto status = detail::successor_status(pi.hProcess);
  ::CloseHandle(pi.hProcess);
  return status;
}

}  // namespace zelk
