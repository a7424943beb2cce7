#include "zelk/signal_files.h"

#include <array>
#include <mutex>
#include <system_error>

#include "common/diag.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "platform/platform.h"
#include "zelk/events.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 2> kKinds{"commune", "signoff"};

// Whether the companion's id is usable; says once per id why not (an id
// near the length limit leaves no room for "-psyche"), since neither a
// delivery nor the spool can take such an announcement.
bool companion_reachable(const std::string& id, const std::string& companion) {
  auto valid = validate_listener_id(companion);
  if (valid) return true;
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(mu);
  if (told.insert(id).second) {
    print_warning("sign-off and commune announcements of " + id +
                  " cannot be delivered: the companion id " + companion +
                  " is invalid (" + valid.error().message + ")");
  }
  return false;
}

void announce(const SignalFile& file, const std::string& id) {
  const std::string companion = id + "-psyche";
  if (!companion_reachable(id, companion)) return;
  // Whatever goes wrong on the way to the companion, a fatal stop included,
  // must not end this listener.
  try {
    // Best effort: a notice that reaches neither companion nor spool is lost.
    (void)deliver_message(companion, id,
                          file_drop_event(file.kind, file.path, id));
  } catch (...) {
  }
}

}  // namespace

void sign_off(const std::string& id, Listener& listener,
              const SignalPerch& perch) {
  print_status(kCross, "STOP:" + id + " (signoff dropped)");
  remove_quietly(perch.ready);  // may already be gone
  listener.close();
  clean_perch(perch.perch);
}

namespace {

void build_paths(const fs::path& base, const std::string& id,
                 SignalPaths& paths) {
  paths.base = base;
  paths.id = id;
  const fs::path dir = base / ".claude";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    paths.files[i] =
        dir / platform::path_from_utf8(id + "-" + kKinds[i] + ".md");
  }
}

// Resolving opens the file (CreateFileW and GetFinalPathNameByHandleW on
// Windows), and a host or editor that replaces it with a classic rename
// meanwhile fails with access denied there. So a file is opened when it
// first appears or its look by name changes, never again while it keeps
// still; a file that is there but cannot be looked at is resolved each time.
std::vector<SignalFile> scan(const SignalPaths& paths, SignalLooks& looks) {
  std::vector<SignalFile> found;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const fs::path& path = paths.files[i];
    bool absent = false;
    auto look = platform::look_by_name(path, &absent);
    auto known = looks.find(path);
    if (look && known != looks.end() && known->second.look == *look) {
      found.push_back({kKinds[i], known->second.path});
      continue;
    }
    if (known != looks.end()) looks.erase(known);
    // A second look only when the first could not tell that nothing is there.
    if (!look && (absent || !any_entry_at(path))) continue;
    auto resolved = platform::resolved_path(path);
    std::string text = path_text(resolved ? *resolved : path);
    if (look) looks[path] = {*look, text};
    found.push_back({kKinds[i], std::move(text)});
  }
  return found;
}

}  // namespace

std::vector<SignalFile> scan_signal_files(const fs::path& base,
                                          const std::string& id,
                                          SignalLooks& looks) {
  SignalPaths paths;
  build_paths(base, id, paths);
  return scan(paths, looks);
}

std::vector<SignalFile> scan_signal_files(const fs::path& base,
                                          const std::string& id) {
  SignalLooks none;
  return scan_signal_files(base, id, none);
}

std::vector<SignalFile> new_signal_files(std::set<std::string>& seen,
                                         const std::vector<SignalFile>& found) {
  std::erase_if(seen, [&](const std::string& path) {
    for (const auto& f : found) {
      if (f.path == path) return false;
    }
    return true;
  });
  std::vector<SignalFile> fresh;
  for (const auto& f : found) {
    if (seen.insert(f.path).second) fresh.push_back(f);
  }
  return fresh;
}

bool check_signal_files(const fs::path& base, const std::string& id,
                        SignalWatch& watch) {
  if (watch.paths.id != id || watch.paths.base.native() != base.native()) {
    build_paths(base, id, watch.paths);
  }
  for (const auto& file :
       new_signal_files(watch.seen, scan(watch.paths, watch.looks))) {
    announce(file, id);
    if (file.kind == "signoff") return true;
  }
  return false;
}

}  // namespace zelk
