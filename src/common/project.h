// Project identity: the repository and branch recorded in info.json.
#pragma once

#include <string>

namespace zelk {

// Records the current project names and branch in the listener's
// project_history. Outcome ignored by the caller.
//
// Not built yet: records nothing and returns false.
bool record_project_identity(const std::string& id);

}  // namespace zelk
