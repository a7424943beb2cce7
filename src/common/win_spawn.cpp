#include "win_spawn.h"

namespace zelk {

std::optional<std::filesystem::path> find_handoff_target() {
  // Not built yet: reading the host's installed-plugins file comes with the
  // hand-off feature.
  return std::nullopt;
}

}  // namespace zelk
