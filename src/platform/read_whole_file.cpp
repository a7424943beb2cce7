// Whole-file reads, the same on both sides of the seam once a file is open.
#include "platform/platform.h"

namespace zelk::platform {

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::string* err) {
  auto file = open_for_reading(path, err);
  if (!file) return std::nullopt;
  return file->read_rest(err);
}

}  // namespace zelk::platform
