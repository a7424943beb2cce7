#include "signal_files.h"

namespace zelk {

void check_signal_files(const std::filesystem::path&, const std::string&,
                        std::set<std::string>&, Listener&) {
  // Not built yet: scanning for sign-off and commune files comes with the
  // sign-off feature.
}

}  // namespace zelk
