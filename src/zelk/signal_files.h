// Sign-off and commune files in the project's ".claude" directory.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace zelk {

class Listener;

// One pass per poll-loop cycle: announces new signal files to the psyche
// companion and ends the process on a sign-off file.
//
// Not built yet: this pass finds no files and never ends the loop.
void check_signal_files(const std::filesystem::path& base,
                        const std::string& id, std::set<std::string>& seen,
                        Listener& listener);

}  // namespace zelk
