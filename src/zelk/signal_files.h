// Sign-off and commune files: other processes drop "<id>-commune.md" or
// "<id>-signoff.md" into the ".claude" directory of the directory the
// listener started in. Each appearance is announced once to the psyche
// companion "<id>-psyche"; a sign-off also ends the listener.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zelk {

class Listener;

struct SignalFile {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // resolved path text, else the path as built
  bool operator==(const SignalFile&) const = default;
};

// How each signal file looked by name when it was last resolved, by its
// path as built, and the path text it resolved to.
struct SignalLook {
  platform::FileLook look;
  std::string path;
};
using SignalLooks = std::map<std::filesystem::path, SignalLook>;

// The signal files present now, commune before signoff. A file is resolved
// (opened) only when it first appears or its look by name has changed since
// `looks` recorded it; otherwise its recorded path text is taken.
std::vector<SignalFile> scan_signal_files(const std::filesystem::path& base,
                                          const std::string& id,
                                          SignalLooks& looks);
// The same, resolving every file found.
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

// The two signal files' paths below a start-up directory, commune first.
struct SignalPaths {
  std::filesystem::path base;
  std::string id;
  std::array<std::filesystem::path, 2> files;
};

// What the poll loop keeps between its passes.
struct SignalWatch {
  std::set<std::string> seen;  // the path texts announced
  SignalLooks looks;
  // Built at the first pass and again only when base or id differ: a pass
  // runs every cycle, and building paths costs more than looking at them.
  SignalPaths paths;
};

// One pass per poll-loop cycle: announces new files to the companion (a
// failed delivery is ignored). True when a sign-off file was among them:
// the loop then ends with sign_off.
bool check_signal_files(const std::filesystem::path& base,
                        const std::string& id, SignalWatch& watch);

// Prints the STOP line, removes "ready", closes the listener and cleans the
// perch; the process then ends with status 0.
void sign_off(const std::string& id, Listener& listener,
              const SignalPerch& perch);

}  // namespace zelk
