// Helper tool runs on Windows.
#include <algorithm>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

// ---- Helper tools --------------------------------------------------------

namespace {

bool is_regular_file(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// PATH look-up done here instead of by CreateProcessW, whose own search
// tries the application's and the current directory first: a tool run inside
// some project must never pick up a program of that name from the project.
std::optional<std::wstring> find_tool(const std::string& program) {
  std::wstring name = widen(program);
  if (fs::path(name).extension().empty()) name += L".exe";
  if (name.find_first_of(L"\\/") != std::wstring::npos) {
    if (is_regular_file(name)) return name;
    return std::nullopt;
  }
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::wstring list = widen(*path);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(L';', start);
    std::wstring dir = list.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty() && fs::path(dir).is_absolute()) {
      std::wstring candidate = (fs::path(dir) / name).native();
      if (is_regular_file(candidate)) return candidate;
    }
    if (end == std::wstring::npos) return std::nullopt;
    start = end + 1;
  }
}

// A job whose processes all end when its last handle is closed. Processes
// started by a member join it (no breakaway is allowed).
UniqueHandle new_kill_on_close_job(std::string* err) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    set_err(err, last_error_text("CreateJobObjectW"));
    return UniqueHandle();
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
    set_err(err, last_error_text("SetInformationJobObject"));
    return UniqueHandle();
  }
  return job;
}

// Moves whatever the pipe holds now into *out without blocking.
void drain_pipe(HANDLE pipe, std::string* out) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
        available == 0)
      return;
    std::string buf(available, '\0');
    DWORD got = 0;
    if (!::ReadFile(pipe, buf.data(), available, &got, nullptr) || got == 0)
      return;
    out->append(buf.data(), got);
  }
}

}  // namespace

// Jobs nest only when neither sets UI limits: inside a host's job that sets
// them, AssignProcessToJobObject fails. The tool then leaves the host's job
// (where that job allows breakaway) and joins ours; failing that it runs in
// the host's job without ours, and only it is ended on a time-out. A tool
// that cannot be created at all fails.
std::optional<ToolStart> win32::next_tool_start(ToolStart tried,
                                                ToolStartStep failed) {
  switch (tried) {
    case ToolStart::kInOwnJob:
      if (failed == ToolStartStep::kAssign) return ToolStart::kBrokenAway;
      return std::nullopt;
    case ToolStart::kBrokenAway:  // breakaway refused, or no nesting at all
      return ToolStart::kWithoutJob;
    case ToolStart::kWithoutJob: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ToolRun> run_tool(const std::string& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds limit,
                                std::string* err) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto exe = find_tool(program);
  if (!exe) {
    set_err(err, program + ": not found on PATH");
    return std::nullopt;
  }
  std::wstring cmd = to_wide(argv_command_line(fs::path(*exe), args));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 64 * 1024)) {
    set_err(err, last_error_text("CreatePipe"));
    return std::nullopt;
  }
  UniqueHandle out_read(read_end), out_write(write_end);
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle in(::CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  UniqueHandle errh(::CreateFileW(L"NUL", GENERIC_WRITE, kShareAll, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!in.valid() || !errh.valid()) {
    set_err(err, last_error_text("CreateFileW(NUL)"));
    return std::nullopt;
  }

  // The tool on PATH is often a launcher that starts the real program and
  // waits (git's cmd\git.exe): the tool and all it starts run in a job that
  // ends them together on a time-out, and at the latest when the job is
  // closed on the way out of this function. Where that job cannot be had
  // (see next_tool_start) the tool runs without it rather than not at all.
  UniqueHandle job = new_kill_on_close_job(err);
  if (!job.valid()) return std::nullopt;
  // Only the three standard handles reach the tool, whatever else is
  // inheritable; suspended until it is in the job, so nothing it starts
  // escapes.
  ProcessStart start;
  start.application = exe->c_str();
  start.std_in = in.get();
  start.std_out = out_write.get();
  start.std_err = errh.get();
  ToolStart how = ToolStart::kInOwnJob;
  UniqueHandle process, thread;
  for (;;) {
    start.command_line = cmd;  // CreateProcessW may write into its copy
    start.flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (how == ToolStart::kBrokenAway) start.flags |= CREATE_BREAKAWAY_FROM_JOB;
    PROCESS_INFORMATION pi{};
    StartStep failed;
    DWORD error = 0;
    if (!create_process(start, &pi, &failed, &error)) {
      auto next = next_tool_start(how, ToolStartStep::kCreate);
      if (!next) {
        set_err(err, start_error_text(failed, error, narrow(*exe)));
        return std::nullopt;
      }
      how = *next;
      continue;
    }
    process.reset(pi.hProcess);
    thread.reset(pi.hThread);
    if (how == ToolStart::kWithoutJob ||
        ::AssignProcessToJobObject(job.get(), process.get())) {
      break;
    }
    const std::string why =
        last_error_text("AssignProcessToJobObject(" + narrow(*exe) + ")");
    ::TerminateProcess(process.get(), 1);  // suspended: it never ran
    auto next = next_tool_start(how, ToolStartStep::kAssign);
    if (!next) {
      set_err(err, why);
      return std::nullopt;
    }
    how = *next;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    set_err(err, last_error_text("ResumeThread(" + narrow(*exe) + ")"));
    ::TerminateProcess(process.get(), 1);
    return std::nullopt;
  }
  thread.reset();
  out_write.reset();

  // Anonymous pipes have no overlapped reads: drain what has arrived while
  // waiting on the process in short steps, so a full pipe never stalls it.
  ToolRun run;
  for (;;) {
    drain_pipe(out_read.get(), &run.out);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Without the job only the tool itself can be ended; what it started
      // is left to the host's job.
      if (how == ToolStart::kWithoutJob) {
        ::TerminateProcess(process.get(), 1);
      } else {
        ::TerminateJobObject(job.get(), 1);
      }
      ::WaitForSingleObject(process.get(), 1000);
      set_err(err, program + ": no result within " +
                       std::to_string(limit.count()) + " ms");
      return std::nullopt;
    }
    DWORD step = static_cast<DWORD>(std::min<long long>(left.count(), 5));
    if (::WaitForSingleObject(process.get(), step) == WAIT_OBJECT_0) break;
  }
  drain_pipe(out_read.get(), &run.out);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    set_err(err, last_error_text("GetExitCodeProcess"));
    return std::nullopt;
  }
  run.status = static_cast<int>(code);
  return run;
}
}  // namespace zelk::platform
