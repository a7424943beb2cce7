// Standard output and error on POSIX.
#include <sys/ioctl.h>
#include <sys/poll.h>  // <poll.h> would find src/zelk/poll.h
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

using namespace posix;

namespace {

// A write to a pipe that poll() reports writable, of at most PIPE_BUF bytes,
// finds room for all of it and does not block even where the descriptor is
// in blocking mode (which stays as it is: the open file description is
// shared with other processes, the terminal's included). Larger pieces could
// block with the pipe full, and then only a signal would end the write,
// which SA_RESTART would resume.
constexpr std::size_t kPiece = PIPE_BUF;

}  // namespace

bool write_standard_output(const std::string& text, std::string* err) {
  return write_standard_output_or_give_up(text, nullptr, {}, err) ==
         OutputWrite::kWritten;
}

OutputWrite write_standard_output_or_give_up(
    const std::string& text, const Waker* waker,
    const std::function<bool()>& give_up, std::string* err) {
  const bool may_give_up = waker != nullptr || static_cast<bool>(give_up);
  const char* p = text.data();
  std::size_t left = text.size();
  // Asked at this interval also while a slow reader keeps taking a little.
  auto next_check = Clock::now() + kOutputCheckInterval;
  while (left > 0) {
    if (give_up && Clock::now() >= next_check) {
      if (give_up()) return OutputWrite::kGivenUp;
      next_check = Clock::now() + kOutputCheckInterval;
    }
    if (may_give_up) {
      // Waits for room: a full pipe, a non-blocking descriptor, or a reader
      // that has gone (which wakes this and the write below fails).
      pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0},
                       {waker_fd(waker), POLLIN, 0}};
      const int timeout = give_up ? ms_until(next_check) : -1;
      const int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) {
        set_err(err, step_error("poll(standard output)", errno));
        return OutputWrite::kFailed;
      }
      if (fds[1].revents != 0 || (waker && waker->woken())) {
        return OutputWrite::kGivenUp;
      }
      if (r <= 0) continue;  // time to ask give_up, or a signal
    }
    const std::size_t piece = may_give_up ? std::min(left, kPiece) : left;
    const ssize_t n = ::write(STDOUT_FILENO, p, piece);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader made the pipe non-blocking; a gone reader wakes this too
      // and the next write fails.
      if (!may_give_up) {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        // Should poll fail, the write is simply tried again.
        (void)::poll(&out, 1, -1);
      }
      continue;
    }
    set_err(err, errno_text(n < 0 ? errno : EIO));
    return OutputWrite::kFailed;
  }
  return OutputWrite::kWritten;
}

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::optional<std::size_t> terminal_columns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

// Terminals interpret the codes; pipes and files keep them as bytes.
bool colour_on_standard_error(bool no_color) { return !no_color; }

void write_standard_error(const std::string& text) {
  // One fwrite per text: stdio locks the stream for the call, so another
  // thread's line cannot land inside this one.
  // Nowhere is left to report a failure of standard error itself.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}
}  // namespace zelk::platform
