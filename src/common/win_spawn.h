// Finding the installed listener executable for a hand-off.
#pragma once

#include <filesystem>
#include <optional>

namespace zelk {

// The installed executable's path when it exists and is not the running
// one.
//
// Not built yet: always absent, so the poll loop never hands off.
std::optional<std::filesystem::path> find_handoff_target();

}  // namespace zelk
