// The words for what stands where a regular file belongs, shared by both
// sides of the seam.
#include "platform/platform.h"

namespace zelk::platform {

std::string not_regular_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::link: return "a symbolic link, not a regular file";
    case EntryKind::directory: return "a directory, not a regular file";
    case EntryKind::fifo: return "a FIFO, not a regular file";
    case EntryKind::device: return "a device, not a regular file";
    case EntryKind::missing:
    case EntryKind::regular:
    case EntryKind::other: break;
  }
  return "not a regular file";
}

}  // namespace zelk::platform
