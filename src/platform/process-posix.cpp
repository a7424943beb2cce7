// Processes on POSIX: this one's end, and the children it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// _exit does not flush stdio buffers, hence the two flushes first; text still buffered in other
// FILE or C++ file streams is lost.
[[noreturn]] void exit_process(int status) {
  // Ending either way: nowhere is left to report a failed flush.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  ::_exit(status);
}

namespace {

// Destroying the handle neither kills nor reaps the child; a child is reaped when wait_for sees
// its end.
class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override {
    return static_cast<std::uint32_t>(pid_);
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    // waitpid hands out a status only once, so later calls answer from the stored one.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int raw = 0;
      // WNOHANG returns at once while the child runs, which lets the loop keep its own deadline. A
      // zero timeout therefore still checks once.
      pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        if (WIFEXITED(raw))
          status_ = WEXITSTATUS(raw);
        else if (WIFSIGNALED(raw))
          status_ = 128 + WTERMSIG(raw);
        else
          continue;  // stopped or continued: not an end
        return status_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;  // not our child
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      // The pauses run 1, 2, 4, 8 and then 10 ms, so short-lived children are noticed quickly and
      // long waits stay cheap.
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }

  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Once reaped, the pid may belong to someone else.
    // A process that has ended already needs no kill.
    if (!status_) (void)::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

// Closes from..to, both included. Where close_range fails, as on kernels without it, descriptors
// are closed one by one up to the soft limit, with 65536 as the bound when the limit is larger or
// unknown.
void close_descriptors(int from, int to) {
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to),
                    0) == 0)
    return;
  struct rlimit lim;
  int end = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                ? static_cast<int>(lim.rlim_cur)
                : 65536;
  for (int fd = from; fd <= to && fd < end; ++fd) ::close(fd);
}

// PATH look-up for a bare program name, done in the parent so the child only
// has to exec.
std::string resolve_program(const fs::path& exe) {
  // A name containing a slash is already a path and skips the look-up.
  const std::string& name = exe.native();
  if (name.find('/') != std::string::npos) return name;
  return search_path(name, true).value_or(name);
}

// Closes every descriptor from `first` on except `keep`; async-signal-safe.
void close_from(int first, int keep) {
  if (keep >= first) {
    // With first 3 and keep 7 this closes 3 to 6 and then everything from 8. When keep equals
    // first, the lower range would be empty and is skipped.
    if (keep > first) close_descriptors(first, keep - 1);
    close_descriptors(keep + 1, INT_MAX);
  } else {
    close_descriptors(first, INT_MAX);
  }
}

}  // namespace

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unmodified while it is in use.
std::vector<char*> posix::null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Blocks until the child has either exec'd or failed, so the caller learns of a bad directory or
// program right here and not from an exit status.
pid_t posix::start_child(const std::string& program, char* const argv[],
                         char* const envp[], const ChildSetup& setup,
                         StartFailure* failure) {
  // The child reports a step that failed through this pipe; a successful
  // exec closes it.
  struct Report {
    int step;  // 0 dup2, 1 chdir, 2 execve
    int error;
  };
  int report[2];
  // Setting close-on-exec at creation leaves no moment in which a program started by another
  // thread could inherit the write end and hold off the end of file awaited below.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *failure = {"pipe", errno};
    return -1;
  }
  UniqueFd report_read(report[0]), report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    *failure = {"fork", errno};
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int step) {
      // errno is captured first, before another call can change it.
      Report r{step, errno};
      // Without the report the parent still sees the child end with 127.
      (void)!::write(report[1], &r, sizeof r);
      ::_exit(127);
    };
    // Cannot fail for a valid signal number.
    for (int sig : setup.default_signals) (void)::signal(sig, SIG_DFL);
    // The signal mask survives both fork and exec; without this the program would start with
    // whatever the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    // Cannot fail with SIG_SETMASK and a valid set.
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The parent makes the group too; either call suffices.
    if (setup.own_process_group) (void)::setpgid(0, 0);
    const int streams[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] < 0) continue;
      // dup2 onto itself would keep close-on-exec.
      if (streams[fd] == fd ? ::fcntl(fd, F_SETFD, 0) < 0
                            : ::dup2(streams[fd], fd) < 0)
        fail(0);
    }
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) fail(1);
    // The child gets its standard streams and nothing else, also not
    // descriptors opened without O_CLOEXEC.
    close_from(3, report[1]);
    ::execve(program.c_str(), argv, envp);
    fail(2);
  }
  // Also here, so that a kill of the group right after the start reaches it.
  // Fails once the child has run execve, having made the group itself.
  if (setup.own_process_group) (void)::setpgid(pid, pid);
  // The parent's own write end must go before the read, or the pipe would never reach end of file
  // after a successful exec.
  report_write.reset();
  Report r{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  // End of file (0 bytes) means that exec closed the pipe. A child killed before its exec looks
  // the same, and its death then shows up in the wait for the pid.
  if (n != static_cast<ssize_t>(sizeof r)) return pid;
  int raw;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  // The order must match the step numbers in Report. A failed chdir to /nope is reported as
  // "chdir(/nope)".
  static const char* const steps[] = {"dup2", "chdir", "execve"};
  std::string what = steps[std::clamp(r.step, 0, 2)];
  if (r.step == 1) what += "(" + setup.cwd + ")";
  if (r.step == 2) what += "(" + program + ")";
  *failure = {std::move(what), r.error};
  return -1;
}

std::unique_ptr<ChildProcess> spawn(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options,
                                    std::string* err) {
  std::string program = resolve_program(exe);

  // argv[0] is the name as the caller gave it, not the path found through PATH.
  std::vector<std::string> argv_text{exe.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  std::vector<std::string> env_text;
  for (auto& [name, value] : environment()) {
    // Names in set_env are dropped here too and added again below, so each appears once, and a
    // name in both lists ends up set.
    bool dropped =
        std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
            options.unset_env.end() ||
        std::any_of(options.set_env.begin(), options.set_env.end(),
                    [&](const auto& kv) { return kv.first == name; });
    if (!dropped) env_text.push_back(name + "=" + value);
  }
  for (auto& [name, value] : options.set_env) {
    // The last setting of a name wins.
    auto it = std::find_if(env_text.begin(), env_text.end(), [&](auto& e) {
      // Comparing with the '=' included keeps PATH from matching PATHEXT=....
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (it != env_text.end()) env_text.erase(it);
    env_text.push_back(name + "=" + value);
  }

  auto open_file = [&](const fs::path& p, int flags, UniqueFd* out) {
    // Close-on-exec keeps these files out of children started meanwhile by other threads; the
    // copies dup2 makes for this child do not carry the flag.
    out->reset(open_retry(p.c_str(), flags | O_CLOEXEC, 0644));
    if (!out->valid()) {
      set_err(err, step_error("open(" + p.native() + ")", errno));
      return false;
    }
    return true;
  };
  // These close the parent's copies on every return; the child has its own by then.
  UniqueFd in, out, errf;
  if (!open_file(options.stdin_file.empty() ? fs::path("/dev/null")
                                            : options.stdin_file,
                 O_RDONLY, &in))
    return nullptr;
  const int wflags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!options.stdout_file.empty() &&
      !open_file(options.stdout_file, wflags, &out))
    return nullptr;
  // One description for both streams when they name one file, so neither
  // overwrites the other.
  bool shared = !options.stderr_file.empty() &&
                options.stderr_file == options.stdout_file;
  if (!options.stderr_file.empty() && !shared &&
      !open_file(options.stderr_file, wflags, &errf))
    return nullptr;

  ChildSetup setup;
  setup.stdin_fd = in.get();
  setup.stdout_fd = out.valid() ? out.get() : -1;
  setup.stderr_fd = shared ? setup.stdout_fd : errf.valid() ? errf.get() : -1;
  setup.cwd = options.cwd.native();
  // A SIGPIPE ignored in this process would otherwise stay ignored in the child, whose writes to a
  // closed pipe would then fail with EPIPE instead of ending it.
  setup.default_signals = {SIGPIPE};
  // From here until start_child returns, argv_text and env_text must not change, since argv and
  // envp point into them.
  std::vector<char*> argv = null_terminated(argv_text);
  std::vector<char*> envp = null_terminated(env_text);
  StartFailure failure;
  pid_t pid = start_child(program, argv.data(), envp.data(), setup, &failure);
  if (pid < 0) {
    set_err(err, step_error(failure.step, failure.error));
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid);
}

}  // namespace zelk::platform
