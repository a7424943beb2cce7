// Helper tool runs on POSIX.
#include <fcntl.h>
#include <signal.h>
#include <sys/poll.h>  // <poll.h> would find src/zelk/poll.h
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_internal.h"

extern char** environ;

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

// ---- Helper tools --------------------------------------------------------

namespace {

// PATH look-up that skips relative entries: a tool run inside some project
// must never pick up a program of that name from the project itself.
std::optional<std::string> find_tool(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return search_path(program, false);
}

// Sets *status when the child has ended (128 + signal for a death by
// signal); false when it cannot be waited for.
bool reap_if_ended(pid_t pid, std::optional<int>* status) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  if (r == pid && WIFEXITED(raw)) *status = WEXITSTATUS(raw);
  if (r == pid && WIFSIGNALED(raw)) *status = 128 + WTERMSIG(raw);
  return true;
}

// Kills the tool's process group (its helpers too) and reaps the tool.
void kill_tool(pid_t pid) {
  // A group that is gone already has nothing left to kill.
  (void)::kill(-pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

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
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    set_err(err, step_error("pipe", errno));
    return std::nullopt;
  }
  UniqueFd out_read(fds[0]), out_write(fds[1]);
  UniqueFd null_in(open_retry("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(open_retry("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in.valid() || !null_out.valid()) {
    set_err(err, step_error("open(/dev/null)", errno));
    return std::nullopt;
  }

  // Its own process group, so a time-out also ends whatever it started; a
  // clean signal state, whatever this process blocks or ignores.
  ChildSetup setup;
  setup.stdin_fd = null_in.get();
  setup.stdout_fd = out_write.get();
  setup.stderr_fd = null_out.get();
  setup.default_signals = {SIGPIPE, SIGINT, SIGTERM};
  setup.own_process_group = true;
  std::vector<char*> argv = null_terminated(argv_text);
  StartFailure failure;
  const pid_t pid = start_child(*exe, argv.data(), environ, setup, &failure);
  if (pid < 0) {
    set_err(err, step_error(failure.step, failure.error));
    return std::nullopt;
  }
  out_write.reset();  // end of stream once the tool (and its helpers) closed it

  // Once reaped, the pid (and its group id) may be reused: never kill then.
  std::optional<int> status;
  auto timed_out = [&] {
    if (!status) kill_tool(pid);
    set_err(err, program + ": no result within " +
                     std::to_string(limit.count()) + " ms");
    return std::nullopt;
  };
  auto reap_failed = [&] {
    set_err(err, step_error("waitpid", errno));
    return std::nullopt;
  };

  // Reads until the output ends, or until the tool has ended and nothing
  // more is waiting: a helper it left behind may hold the pipe open.
  ToolRun run;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    int wait_ms =
        status ? 0 : static_cast<int>(std::min<long long>(left.count(), 50));
    struct pollfd p {
      out_read.get(), POLLIN, 0
    };
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_err(err, step_error("poll", errno));
      if (!status) kill_tool(pid);
      return std::nullopt;
    }
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(out_read.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of stream (or an error: take what came)
      run.out.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (status) break;
    if (!reap_if_ended(pid, &status)) return reap_failed();
  }
  // The output has ended; the tool itself is normally gone by now.
  auto pause = std::chrono::microseconds(100);
  while (!status) {
    if (!reap_if_ended(pid, &status)) return reap_failed();
    if (status) break;
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  run.status = *status;
  return run;
}
}  // namespace zelk::platform
