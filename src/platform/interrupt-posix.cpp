// Ctrl-C and termination signals on POSIX.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

using namespace posix;

// ---- Console interrupt ---------------------------------------------------

namespace {

std::atomic<int> g_interrupt_pipe{-1};

extern "C" void on_interrupt_signal(int) {
  int saved = errno;
  char byte = 1;
  int fd = g_interrupt_pipe.load(std::memory_order_relaxed);
  // A full pipe holds wake-ups enough, and a handler can report nothing.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void interrupt_thread(int read_fd, const std::function<void()>& callback) {
  ::pthread_setname_np(::pthread_self(), "ctrl-c");
  for (;;) {
    char buf[64];
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The write end stays open for the life of the process: an end of
      // file cannot come, an error can.
      write_standard_error("Critical system error while waiting for Ctrl-C: " +
                           (n < 0 ? step_error("read", errno)
                                  : std::string("read: end of file")) +
                           "\n");
      return;
    }
    for (ssize_t i = 0; i < n; ++i) callback();
  }
}

}  // namespace
bool detail::start_interrupt_handling(std::function<void()> callback) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(interrupt_thread, fds[0], std::move(callback)).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_interrupt_pipe.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A hang-up (the terminal closed) is what the console-close event is on
  // Windows: the same orderly ending.
  ::sigaction(SIGHUP, &sa, nullptr);
  return true;
}
// A signal ends nothing by itself here: no time limit follows it.
std::optional<std::chrono::steady_clock::time_point> forced_end_time() {
  return std::nullopt;
}

std::chrono::steady_clock::time_point before_forced_end(
    std::chrono::steady_clock::time_point deadline) {
  return deadline;
}
}  // namespace zelk::platform
