// Processes on Windows.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

// After <windows.h>, which the internal header brings.
#include <tlhelp32.h>

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

namespace {

// Quoting that CommandLineToArgvW and the C runtimes undo exactly:
// backslashes are literal except before a quote, where they are doubled.
void append_quoted(std::wstring* cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *cmd += arg;
    return;
  }
  *cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd->append(backslashes * 2 + 1, L'\\');
    } else {
      cmd->append(backslashes, L'\\');
    }
    *cmd += arg[i];
  }
  *cmd += L'"';
}

}  // namespace

std::wstring win32::quoted_command_line(const std::wstring& exe,
                                        const std::vector<std::string>& args) {
  std::wstring cmd = L"\"" + exe + L"\"";
  for (const auto& a : args) {
    cmd += L' ';
    append_quoted(&cmd, widen(a));
  }
  return cmd;
}

// ---- Processes -----------------------------------------------------------

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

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

[[noreturn]] void exit_process(int status) {
  flush_held_back_output();
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // The CRT's _exit ends the process without atexit handlers or static
  // destructors.
  ::_exit(status);
}

namespace {

class WinChild final : public ChildProcess {
 public:
  WinChild(UniqueHandle process, DWORD pid)
      : process_(std::move(process)), pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      DWORD ms = static_cast<DWORD>(
          std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
      DWORD r = ::WaitForSingleObject(process_.get(), ms);
      if (r == WAIT_OBJECT_0) break;
      if (r != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    status_ = static_cast<int>(code);
    process_.reset();  // lets the system forget the ended process
    return status_;
  }

  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!status_ && process_.valid()) ::TerminateProcess(process_.get(), 1);
  }

 private:
  UniqueHandle process_;
  DWORD pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

std::wstring environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> unset, set_names, set_entries;
  for (const auto& name : options.unset_env) unset.push_back(widen(name));
  for (const auto& [name, value] : options.set_env) {
    std::wstring wname = widen(name);
    // The last setting of a name wins.
    for (std::size_t i = 0; i < set_names.size(); ++i) {
      if (same_name(set_names[i], wname)) {
        set_names.erase(set_names.begin() + static_cast<std::ptrdiff_t>(i));
        set_entries.erase(set_entries.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    set_names.push_back(wname);
    set_entries.push_back(wname + L"=" + widen(value));
  }
  std::vector<std::wstring> entries;
  for (auto& entry : environment_entries()) {
    auto name = entry_name(entry);
    auto matches = [&](const std::wstring& n) { return same_name(n, name); };
    if (std::any_of(unset.begin(), unset.end(), matches) ||
        std::any_of(set_names.begin(), set_names.end(), matches))
      continue;
    entries.push_back(std::move(entry));
  }
  entries.insert(entries.end(), set_entries.begin(), set_entries.end());
  // Windows expects the block sorted by name, case-insensitively.
  std::stable_sort(
      entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        auto na = entry_name(a), nb = entry_name(b);
        return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()),
                                      nb.data(), static_cast<int>(nb.size()),
                                      TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of one of our standard handles, or null when there is
// none to pass on.
UniqueHandle inheritable_std_handle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup,
                         0, TRUE, DUPLICATE_SAME_ACCESS))
    return UniqueHandle();
  return UniqueHandle(dup);
}

}  // namespace

bool win32::create_process(ProcessStart& start, PROCESS_INFORMATION* pi,
                           StartStep* failed, DWORD* error) {
  std::vector<HANDLE> handles;
  for (HANDLE h : {start.std_in, start.std_out, start.std_err})
    if (h && std::find(handles.begin(), handles.end(), h) == handles.end())
      handles.push_back(h);
  auto fail = [&](StartStep step) {
    *failed = step;
    *error = ::GetLastError();
    return false;
  };
  // Inheritance only ever with the list, which a handle listed twice would
  // make CreateProcessW refuse.
  const bool use_list = !handles.empty();
  std::vector<unsigned char> buffer;
  auto list = [&] {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  };
  struct ListGuard {
    std::vector<unsigned char>* buffer;
    ~ListGuard() {
      if (!buffer->empty())
        ::DeleteProcThreadAttributeList(
            reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer->data()));
    }
  } guard{&buffer};
  if (use_list) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return fail(StartStep::kAttributeSize);
    buffer.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      buffer.clear();
      return fail(StartStep::kAttributeInit);
    }
    if (!::UpdateProcThreadAttribute(
            list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
            handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return fail(StartStep::kAttributeUpdate);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = use_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = start.std_in;
  si.StartupInfo.hStdOutput = start.std_out;
  si.StartupInfo.hStdError = start.std_err;
  si.lpAttributeList = use_list ? list() : nullptr;
  DWORD flags = start.flags;
  if (use_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (start.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(start.application, start.command_line.data(), nullptr,
                        nullptr, use_list ? TRUE : FALSE, flags,
                        start.environment, start.cwd, &si.StartupInfo, pi))
    return fail(StartStep::kCreate);
  return true;
}

std::string win32::start_error_text(StartStep failed, DWORD error,
                                    const std::string& what) {
  switch (failed) {
    case StartStep::kAttributeSize:
    case StartStep::kAttributeInit:
      return step_error("InitializeProcThreadAttributeList", error);
    case StartStep::kAttributeUpdate:
      return step_error("UpdateProcThreadAttribute", error);
    case StartStep::kCreate: break;
  }
  return step_error("CreateProcessW(" + what + ")", error);
}

std::unique_ptr<ChildProcess> spawn(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options,
                                    std::string* err) {
  std::wstring cmd = quoted_command_line(exe.native(), args);
  std::wstring env = environment_block(options);

  // The child's standard handles are inheritable, but the handle list below
  // passes only these, so spawns on other threads never get them.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto open = [&](const fs::path& p, DWORD access, DWORD disposition,
                  UniqueHandle* out) {
    out->reset(::CreateFileW(p.c_str(), access, kShareAll, &inherit,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out->valid()) {
      set_err(err, last_error_text("CreateFileW(" + path_to_utf8(p) + ")"));
      return false;
    }
    return true;
  };
  UniqueHandle in, out, errh;
  if (!open(options.stdin_file.empty() ? fs::path(L"NUL") : options.stdin_file,
            GENERIC_READ, OPEN_EXISTING, &in))
    return nullptr;
  if (options.stdout_file.empty()) {
    out = inheritable_std_handle(STD_OUTPUT_HANDLE);
  } else if (!open(options.stdout_file, GENERIC_WRITE, CREATE_ALWAYS, &out)) {
    return nullptr;
  }
  // One handle for both streams when they name one file, so neither
  // overwrites the other.
  bool shared = !options.stderr_file.empty() &&
                options.stderr_file == options.stdout_file;
  if (options.stderr_file.empty()) {
    errh = inheritable_std_handle(STD_ERROR_HANDLE);
  } else if (!shared &&
             !open(options.stderr_file, GENERIC_WRITE, CREATE_ALWAYS, &errh)) {
    return nullptr;
  }
  HANDLE err_handle = shared ? out.get() : errh.get();

  ProcessStart start;
  start.command_line = std::move(cmd);
  start.environment = env.data();
  start.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  start.std_in = in.get();
  start.std_out = out.get();
  start.std_err = err_handle;
  if (options.no_window) start.flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  StartStep failed;
  DWORD error = 0;
  if (!create_process(start, &pi, &failed, &error)) {
    set_err(err, start_error_text(failed, error, path_to_utf8(exe)));
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(UniqueHandle(pi.hProcess), pi.dwProcessId);
}
}  // namespace zelk::platform
