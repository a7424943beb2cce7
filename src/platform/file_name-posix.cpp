// File names on POSIX.
#include "platform/platform-internal.h"
#include "platform/platform.h"

namespace zelk::platform {

// Byte for byte: the usual file systems here tell "Alice" from "alice".
bool same_file_name(const std::string& a, const std::string& b) {
  return a == b;
}

std::optional<std::string> file_name_problem(const std::string& name) {
  return detail::posix_file_name_problem(name);
}

}  // namespace zelk::platform
