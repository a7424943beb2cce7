#include "project.h"

namespace zelk {

bool record_project_identity(const std::string&) {
  // Not built yet: the git queries and the history update come with the
  // project-identity feature.
  return false;
}

}  // namespace zelk
