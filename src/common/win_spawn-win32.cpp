// The Win32 side of the listener spawn: CreateProcessW with the console's
// standard handles as the only inherited handles, out of the parent's job
// when the job allows it.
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
  HANDLE std_handles[3] = {};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::vector<HANDLE> inherited;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(which[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    std_handles[i] = h;
    // Left inheritable afterwards: the handle list keeps other spawns from
    // passing it on by accident.
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // One stream often serves as both output and error; a handle listed
    // twice makes CreateProcessW refuse the list.
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return Error{"InitializeProcThreadAttributeList size probe failed"};
  std::vector<unsigned char> buffer(size, 0);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return Error{"InitializeProcThreadAttributeList init failed"};
  AttributeListGuard guard(list);
  // With no valid standard handle there is no list, and the child inherits
  // every inheritable handle.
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
    return ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, creation_flags,
                            env ? env_wide.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  };
  BOOL ok = create(flags);
  DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (!ok && error == ERROR_ACCESS_DENIED) {
    // The parent's job forbids breakaway: stay in it.
    ok = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    error = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  guard.reset();
  if (!ok) return Error{"CreateProcessW failed (err=" + std::to_string(error) + ")"};

  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  if (code == STILL_ACTIVE) return -1;
  return static_cast<std::int32_t>(code);
}

}  // namespace zelk
