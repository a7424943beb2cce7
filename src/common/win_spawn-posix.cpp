// The POSIX side of the listener spawn: fork and exec with exactly the given
// environment; the child keeps the standard streams and no other descriptor.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>

#include "nestory.h"
#include "platform/platform.h"
#include "win_spawn.h"

extern char** environ;

namespace zelk {

namespace fs = std::filesystem;

const char* const kListenerExeName = "zelk";

namespace {

// The child that SIGINT, SIGTERM and SIGHUP are passed on to (0 = none
// yet), and the last such signal seen, for one that arrives before the
// child's pid is known.
std::atomic<pid_t> g_forward_pid{0};
std::atomic<int> g_pending_signal{0};

extern "C" void forward_signal(int sig) {
  int saved = errno;
  // Recorded first, read second: the spawning thread does the opposite, so
  // one of the two always sees the other and the signal is never lost (at
  // worst it is sent twice).
  g_pending_signal.store(sig);
  pid_t pid = g_forward_pid.load();
  if (pid > 0) ::kill(pid, sig);
  errno = saved;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

void close_range_fallback(unsigned first, unsigned last) {
  if (::close_range(first, last, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  unsigned end = max > 0 && max < 65536 ? static_cast<unsigned>(max) : 65536u;
  for (unsigned fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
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
  struct sigaction old_int_ {}, old_term_ {}, old_hup_ {};
};

int wait_status(pid_t pid) {
  // Seen to end without being reaped: until the forwarding stops, the pid
  // stays this child's and cannot name a process that got it again.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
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

// The assistant keeps its per-user directory under HOME here; USERPROFILE,
// when a user sets it, still comes first as on Windows.
std::optional<std::string> user_profile_dir() {
  if (auto profile = platform::get_env("USERPROFILE")) return profile;
  return platform::get_env("HOME");
}

std::optional<std::string> read_file_shared(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(text.value());
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

Result<std::int32_t> spawn_and_wait(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const EnvVars& vars) {
  // Only one child at a time: the signal forwarding is process-wide.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);

  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{exe.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** child_env = vars.empty() ? environ : envp.data();

  // A failed exec reports its errno through this pipe; a successful one
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return Error{"Failed to create a pipe: " + errno_text(errno)};
  }
  const std::string path = exe.native();

  SignalForwarding forwarding;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error{"Failed to fork: " + errno_text(e)};
  }
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) close_range_fallback(3, keep - 1);
    close_range_fallback(keep + 1, UINT_MAX);
    ::execve(path.c_str(), argv.data(), child_env);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  forwarding.started(pid);
  ::close(report[1]);
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  int status = wait_status(pid);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    return Error{"Failed to execute " + path + ": " + errno_text(exec_error)};
  }
  if (status < 0) return Error{"Failed to wait for " + path + ": " + errno_text(errno)};
  return status;
}

}  // namespace zelk
