// Standard input on POSIX: its bytes as they are.
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

using namespace posix;

std::optional<std::string> read_standard_input(std::size_t max_bytes,
                                               std::string* err) {
  std::string bytes;
  char buf[65536];
  // One byte past the limit is enough to know that there is more.
  while (bytes.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      set_err(err, step_error("read", errno));
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace zelk::platform
