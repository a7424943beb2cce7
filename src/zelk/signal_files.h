// Sign-off and commune files: other processes drop "<id>-commune.md" or
// "<id>-signoff.md" into the ".claude" directory of the directory the
// listener started in. Each appearance is announced once to the psyche
// companion "<id>-psyche"; a sign-off also ends the listener.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zelk {

class Listener;

struct SignalFile {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // resolved path text, else the path as built
  bool operator==(const SignalFile&) const = default;
};

// The signal files present now, commune before signoff.
std::vector<SignalFile> scan_signal_files(const std::filesystem::path& base,
                                          const std::string& id);
// The found files not announced yet, recorded in `seen`. Paths no longer
// found leave `seen`, so a file that comes back is announced again.
std::vector<SignalFile> new_signal_files(std::set<std::string>& seen,
                                         const std::vector<SignalFile>& found);

// What a sign-off tears down before the process ends.
struct SignalPerch {
  std::filesystem::path perch;
  std::filesystem::path ready;
};

// One pass per poll-loop cycle: announces new files to the companion (a
// failed delivery is ignored). True when a sign-off file was among them:
// the loop then ends with sign_off.
bool check_signal_files(const std::filesystem::path& base,
                        const std::string& id, std::set<std::string>& seen);

// Prints the STOP line, removes "ready", closes the listener and cleans the
// perch; the process then ends with status 0.
void sign_off(const std::string& id, Listener& listener,
              const SignalPerch& perch);

}  // namespace zelk
