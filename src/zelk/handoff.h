// What a hand-off child is given: the argument list that recreates this
// listener, and this process's environment marked for a child.
#pragma once

#include <string>
#include <vector>

#include "common/successor.h"

namespace zelk {

// "poll", id, "listen", then "--psyche" (over "--live") when that flag is
// on. For an id that begins with "-": "poll", the flag, "--", id, "listen".
std::vector<std::string> handoff_arguments(const std::string& id, bool live,
                                           bool psyche);

// vars without ZELK_HANDOFF_CHILD and DRAV_TRAMPOLINE_GUARD (names in any
// ASCII case), in their order, then both set to "1".
EnvVars handoff_environment(const EnvVars& vars);

}  // namespace zelk
