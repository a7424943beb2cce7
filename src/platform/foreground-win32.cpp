// A child in the foreground on Windows: it shares our console and standard
// handles (and so gets the console's events), leaves our job where the job
// allows, and is waited for.
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

std::optional<int> win32::exit_status_after_wait(HANDLE process,
                                                 std::string* err) {
  const DWORD waited = ::WaitForSingleObject(process, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    if (waited == WAIT_FAILED) {
      set_err(err, last_error_text("WaitForSingleObject"));
    } else {
      set_err(err, "WaitForSingleObject: unexpected result " +
                       std::to_string(waited));
    }
    return std::nullopt;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    set_err(err, last_error_text("GetExitCodeProcess"));
    return std::nullopt;
  }
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

std::optional<int> run_in_foreground(
    const fs::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    std::string* err, const std::function<void()>& started) {
  // The child gets inheritable duplicates of our standard handles, and only
  // those; the originals are never made inheritable, and the duplicates are
  // closed again once it has started.
  HANDLE std_handles[3] = {};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                          STD_ERROR_HANDLE};
  HANDLE originals[3] = {};
  std::vector<UniqueHandle> duplicates;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(which[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    originals[i] = h;
    // One stream often serves as both output and error: one duplicate for
    // both.
    for (int k = 0; k < i; ++k) {
      if (originals[k] == h) std_handles[i] = std_handles[k];
    }
    if (std_handles[i]) continue;
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(),
                           &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      set_err(err, last_error_text("DuplicateHandle"));
      return std::nullopt;
    }
    duplicates.emplace_back(dup);
    std_handles[i] = dup;
  }

  auto block = build_environment_block(env);
  std::wstring env_wide = block ? to_wide(*block) : std::wstring();
  ProcessStart start;
  start.environment = block ? env_wide.data() : nullptr;
  start.std_in = std_handles[0];
  start.std_out = std_handles[1];
  start.std_err = std_handles[2];
  PROCESS_INFORMATION pi{};
  StartStep failed = StartStep::kCreate;
  DWORD error = 0;
  auto create = [&](DWORD flags) {
    // CreateProcessW may write into the command line: a fresh copy each time.
    start.command_line = to_wide(build_command_line(exe, args));
    start.flags = flags;
    return create_process(start, &pi, &failed, &error);
  };
  bool ok = create(CREATE_BREAKAWAY_FROM_JOB);
  // The parent's job forbids breakaway: stay in it.
  if (!ok && failed == StartStep::kCreate && error == ERROR_ACCESS_DENIED)
    ok = create(0);
  duplicates.clear();  // the child has its own copies now
  if (!ok) {
    set_err(err, handoff_start_error_text(failed, error));
    return std::nullopt;
  }
  ::CloseHandle(pi.hThread);
  UniqueHandle process(pi.hProcess);
  if (started) started();
  return exit_status_after_wait(process.get(), err);
}

}  // namespace zelk::platform
