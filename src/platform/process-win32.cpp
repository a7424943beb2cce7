// Processes on Windows: this one's end, and the children it starts.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/command_line.h"
#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

// Starts child processes with chosen streams, environment and working directory, and lets the
// caller wait for them or kill them. spawn turns its options into a command line, an environment
// block and inheritable stream handles, and hands these to create_process, which limits
// inheritance to those handles. On success the process handle moves into a WinChild, which keeps
// it until a wait has read the exit code. On failure the step that failed and its error code
// become the caller's error text.
std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

[[noreturn]] void exit_process(int status) {
  // Has to come before the flushes below: whatever it leaves in the stdio buffers would be lost at
  // _exit, which does not write them out.
  flush_held_back_output();
  // Ending either way: nowhere is left to report a failed flush.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // The CRT's _exit ends the process without atexit handlers or static
  // destructors.
  ::_exit(status);
}

namespace {

// status_ is set once, by the wait that sees the end; from then on the handle is gone, wait_for
// repeats the stored code and kill does nothing. Both methods lock mu_, and wait_for holds it
// while waiting, so a kill from another thread takes effect only after that wait returns.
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
      // Rounded up: with 0.4 ms left, truncation would give 0 and the loop would spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A deadline already past becomes 0, a check without waiting. The upper bound stays below
      // INFINITE; a 30-day timeout (2592000000 ms) waits 2147483647 ms first and the remaining
      // 444516353 ms in a second round.
      DWORD ms = static_cast<DWORD>(
          std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
      DWORD r = ::WaitForSingleObject(process_.get(), ms);
      if (r == WAIT_OBJECT_0) break;
      // An empty result covers both a timeout and a failed wait.
      if (r != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
    }
    DWORD code = 0;
    // Read only after the handle was signaled, so even 259, the value of STILL_ACTIVE, is a real
    // exit code here.
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    status_ = static_cast<int>(code);
    process_.reset();  // lets the system forget the ended process
    return status_;
  }

  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The child then ends with exit code 1, which a later wait_for reports; status_ stays empty
    // until that wait.
    if (!status_ && process_.valid()) ::TerminateProcess(process_.get(), 1);
  }

 private:
  UniqueHandle process_;
  DWORD pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

// Builds the child's environment from ours, less the names in unset_env and set_env, plus the
// set_env entries. unset_env filters inherited entries only, so a name in both lists ends up set.
std::wstring environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> unset, set_names, set_entries;
  for (const auto& name : options.unset_env) unset.push_back(widen(name));
  for (const auto& [name, value] : options.set_env) {
    std::wstring wname = widen(name);
    // The last setting of a name wins.
    for (std::size_t i = 0; i < set_names.size(); ++i) {
      if (same_name(set_names[i], wname)) {
        // The two vectors run in parallel, so the same index must go from both. Setting A=1, B=2,
        // A=3 leaves B=2, A=3.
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
  // The block ends with two NULs. Normally the last entry's own terminator is the first of them;
  // with no entries it has to be added.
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
  // Duplicating leaves our own handle's inherit flag as it was; the copy belongs to the returned
  // UniqueHandle.
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup,
                         0, TRUE, DUPLICATE_SAME_ACCESS))
    return UniqueHandle();
  return UniqueHandle(dup);
}

}  // namespace

// On success the caller owns both handles in pi; on failure failed and error are both set. The
// stream handles must be inheritable, or null for none. start is not const because CreateProcessW
// may write into the command line buffer.
bool win32::create_process(ProcessStart& start, PROCESS_INFORMATION* pi,
                           StartStep* failed, DWORD* error) {
  std::vector<HANDLE> handles;
  for (HANDLE h : {start.std_in, start.std_out, start.std_err})
    if (h && std::find(handles.begin(), handles.end(), h) == handles.end())
      handles.push_back(h);
  // Must directly follow the failed call, before anything else can change the thread's last error.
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
  // A non-empty buffer stands for an initialised list. The guard is declared after buffer and
  // handles, so it deletes the list while both still exist.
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
    // The probe call above is expected to fail; only the size it reports counts.
    if (size == 0) return fail(StartStep::kAttributeSize);
    buffer.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      // Keeps the guard from deleting a list that was never initialised.
      buffer.clear();
      return fail(StartStep::kAttributeInit);
    }
    // The list stores a pointer to the handles array, not a copy, so handles must stay unchanged
    // until CreateProcessW has returned.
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
  // The block is UTF-16; without this flag it would be read as ANSI text. A null environment gives
  // the child ours.
  if (start.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(start.application, start.command_line.data(), nullptr,
                        nullptr, use_list ? TRUE : FALSE, flags,
                        start.environment, start.cwd, &si.StartupInfo, pi))
    return fail(StartStep::kCreate);
  return true;
}

namespace {

// The call behind each step of create_process, and which of its uses failed
// (the attribute list's size probe and its initialisation are one call).
struct StepCall {
  const char* call;
  const char* use;
};
StepCall step_call(StartStep step) {
  switch (step) {
    case StartStep::kAttributeSize:
      return {"InitializeProcThreadAttributeList", " size probe"};
    case StartStep::kAttributeInit:
      return {"InitializeProcThreadAttributeList", " init"};
    case StartStep::kAttributeUpdate: return {"UpdateProcThreadAttribute", ""};
    case StartStep::kCreate: break;
  }
  return {"CreateProcessW", ""};
}

}  // namespace

// Only the create step names what was started, as in CreateProcessW(app.exe); a failed size probe
// and a failed init read the same here.
std::string win32::start_error_text(StartStep failed, DWORD error,
                                    const std::string& what) {
  std::string call = step_call(failed).call;
  if (failed == StartStep::kCreate) call += "(" + what + ")";
  return step_error(call, error);
}

// Unlike start_error_text, this tells the size probe from the init, and gives the code for the
// create step only: "CreateProcessW failed (err=2)".
std::string win32::handoff_start_error_text(StartStep failed, DWORD error) {
  const StepCall step = step_call(failed);
  std::string text = std::string(step.call) + step.use + " failed";
  if (failed == StartStep::kCreate)
    text += " (err=" + std::to_string(error) + ")";
  return text;
}

std::unique_ptr<ChildProcess> spawn(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options,
                                    std::string* err) {
  std::wstring cmd = to_wide(argv_command_line(exe, args));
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
  // Without an input file the child reads from NUL and meets end of file at once, instead of
  // sharing our input.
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
  // When shared, errh stays empty and out owns the one handle.
  HANDLE err_handle = shared ? out.get() : errh.get();

  ProcessStart start;
  start.command_line = std::move(cmd);
  // start only borrows from env, options.cwd and the stream handles, so they must outlive
  // create_process. env holds at least its two NULs, even with no variables.
  start.environment = env.data();
  start.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  start.std_in = in.get();
  start.std_out = out.get();
  start.std_err = err_handle;
  if (options.no_window) start.flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // Left unset: create_process fills it whenever it returns false, the one case in which it is
  // read.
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
