// A child in the foreground on POSIX: it keeps our standard streams, gets
// the interrupts and termination signals sent to us, and is waited for.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix_internal.h"

extern char** environ;

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

namespace {

// The child that SIGINT, SIGTERM and SIGHUP are passed on to (0 = none
// yet), and the last such signal seen, for one that arrives before the
// child's pid is known.
std::atomic<pid_t> g_forward_pid{0};
std::atomic<int> g_pending_signal{0};

extern "C" void forward_signal(int sig) {
  int saved = errno;
  // Recorded first, read second: the starting thread does the opposite, so
  // one of the two always sees the other and the signal is never lost (at
  // worst it is sent twice).
  g_pending_signal.store(sig);
  pid_t pid = g_forward_pid.load();
  if (pid > 0) ::kill(pid, sig);
  errno = saved;
}

// SIGINT, SIGTERM and SIGHUP are passed on to the child while it runs; the
// previous handlers and this thread's mask come back on destruction.
class SignalForwarding {
 public:
  SignalForwarding() {
    sigset_t forwarded;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    sigaddset(&forwarded, SIGHUP);
    // Blocked in this thread until the child's pid is known, so a signal
    // aimed at this thread waits for it.
    ::pthread_sigmask(SIG_BLOCK, &forwarded, &old_mask_);
    g_forward_pid.store(0);
    g_pending_signal.store(0);
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGHUP, &sa, &old_hup_);
  }
  ~SignalForwarding() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    g_forward_pid.store(0);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  void started(pid_t pid) {
    g_forward_pid.store(pid);
    // One that came to another thread before the pid was known.
    if (int sig = g_pending_signal.exchange(0)) ::kill(pid, sig);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_int_ {
  }, old_term_{}, old_hup_{};
};

int wait_status(pid_t pid) {
  // Seen to end without being reaped: until the forwarding stops, the pid
  // stays this child's and cannot name a process that got it again.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
             0 &&
         errno == EINTR) {
  }
  g_forward_pid.store(0);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, 0);
    if (r == pid && (WIFEXITED(raw) || WIFSIGNALED(raw))) break;
    if (r < 0 && errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

std::optional<int> run_in_foreground(
    const fs::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    std::string* err, const std::function<void()>& started) {
  // Only one child at a time: the signal forwarding is process-wide.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);

  std::vector<std::string> argv_text{exe.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv = null_terminated(argv_text);
  std::vector<char*> envp = null_terminated(env_text);
  const std::string& path = exe.native();

  ChildSetup setup;
  setup.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  SignalForwarding forwarding;
  StartFailure failure;
  const pid_t pid = start_child(
      path, argv.data(), env.empty() ? environ : envp.data(), setup, &failure);
  if (pid < 0) {
    // The program that cannot run is named alone; a step before it with its
    // call.
    const bool exec = failure.step.rfind("execve(", 0) == 0;
    set_err(err, "Failed to execute " + path + ": " +
                     (exec ? errno_text(failure.error)
                           : step_error(failure.step, failure.error)));
    return std::nullopt;
  }
  forwarding.started(pid);
  if (started) started();
  int status = wait_status(pid);
  if (status < 0) {
    set_err(err,
            "Failed to wait for " + path + ": " + step_error("waitpid", errno));
    return std::nullopt;
  }
  return status;
}

}  // namespace zelk::platform
