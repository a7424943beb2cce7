// Standard output and error on POSIX.
#include <sys/ioctl.h>
#include <sys/poll.h>  // <poll.h> would find src/zelk/poll.h
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

using namespace posix;

bool write_standard_output(const std::string& text, std::string* err) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader made the pipe non-blocking; a gone reader wakes this too
      // and the next write fails.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      (void)::poll(&out, 1, -1);
      continue;
    }
    set_err(err, errno_text(n < 0 ? errno : EIO));
    return false;
  }
  return true;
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
