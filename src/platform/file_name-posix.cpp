// How the file system compares names, on POSIX.
#include "platform/platform.h"

namespace zelk::platform {

// Byte for byte: the usual file systems here tell "Alice" from "alice".
bool same_file_name(const std::string& a, const std::string& b) {
  return a == b;
}

}  // namespace zelk::platform
