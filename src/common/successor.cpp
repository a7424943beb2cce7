#include "common/successor.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/env_cached.h"
#include "platform/platform.h"

namespace zelk {

namespace fs = std::filesystem;

const std::string kListenerExeName =
    "zelk" + std::string(platform::kExecutableSuffix);

// The assistant keeps its per-user directory under USERPROFILE, and where
// the platform names the home otherwise (HOME on POSIX) there when
// USERPROFILE is unset.
std::optional<std::string> user_profile_dir() {
  if (auto profile = platform::get_env("USERPROFILE")) return profile;
  return platform::user_home_dir();
}

namespace {

// The last parse of the installed-plugins file, kept while the file stays
// the same. Several poll loops may share one process.
struct PluginsCache {
  std::mutex mu;
  bool valid = false;
  fs::path file;
  platform::FileState state;
  std::optional<std::string> install_dir;
};

PluginsCache& plugins_cache() {
  static PluginsCache cache;
  return cache;
}

std::optional<std::string> cached_install_dir(const fs::path& file) {
  PluginsCache& cache = plugins_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  // The state is taken before the read: a change during the read then shows
  // as a difference at the next call instead of being missed.
  auto state = platform::file_state(file);
  if (!state) {
    cache.valid = false;
    return std::nullopt;
  }
  if (cache.valid && cache.file == file && cache.state == *state) {
    return cache.install_dir;
  }
  auto text = platform::read_whole_file(file, nullptr);
  if (!text) {
    cache.valid = false;  // a passing failure (the host writing it) is retried
    return std::nullopt;
  }
  cache.valid = true;
  cache.file = file;
  cache.state = *state;
  cache.install_dir = install_path_from_json(*text);
  return cache.install_dir;
}

}  // namespace

std::optional<fs::path> installed_plugins_path() {
  // Asked every cycle by the hand-off check; a relative profile follows the
  // working directory and is worked out anew.
  static EnvCached<std::optional<fs::path>> cached;
  return cached.get(
      []() -> std::optional<fs::path> {
        auto profile = user_profile_dir();
        if (!profile) return std::nullopt;
        return platform::path_from_utf8(*profile) / ".claude" / "plugins" /
               "installed_plugins.json";
      },
      [](const std::optional<fs::path>& file) {
        return !file || file->is_absolute();
      });
}

std::optional<std::string> install_path_from_json(std::string_view text) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("drav@hubfold");
  if (entries == plugins->end() || !entries->is_array() || entries->empty())
    return std::nullopt;
  const auto& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

namespace {

// The installed executable with its file state, or nothing.
std::optional<std::pair<fs::path, platform::FileState>> installed_listener() {
  auto file = installed_plugins_path();
  if (!file) return std::nullopt;
  auto dir = cached_install_dir(*file);
  if (!dir) return std::nullopt;
  fs::path exe = platform::path_from_utf8(*dir) / kListenerExeName;
  auto state = platform::file_state(exe);
  if (!state) return std::nullopt;
  return std::make_pair(std::move(exe), *state);
}

// Whether the installed executable is the running one, settled again only
// when its path or file changes: resolving both paths every cycle would
// cost an idle listener more than the rest of its cycle.
struct SameExeCache {
  std::mutex mu;
  std::optional<std::pair<fs::path, platform::FileState>> installed;
  bool same = false;
};

}  // namespace

std::optional<fs::path> find_installed_listener() {
  auto found = installed_listener();
  if (!found) return std::nullopt;
  return found->first;
}

std::optional<fs::path> find_handoff_target() {
  auto installed = installed_listener();
  if (!installed) return std::nullopt;
  // Asked once: a running program's own path does not change, and the
  // check runs every cycle.
  static const std::optional<fs::path> running = platform::current_exe_path();
  if (!running) return std::nullopt;
  static SameExeCache cache;
  bool same;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.installed != installed) {
      cache.same = same_executable(*running, installed->first);
      cache.installed = installed;
    }
    same = cache.same;
  }
  if (same) return std::nullopt;
  return installed->first;
}

bool same_executable(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto ra = platform::resolved_path(a);
  if (!ra) return false;
  auto rb = platform::resolved_path(b);
  return rb && *ra == *rb;
}

Result<std::int32_t> spawn_and_wait(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const EnvVars& vars,
                                    const std::function<void()>& started) {
  std::string err;
  auto status = platform::run_in_foreground(exe, args, vars, &err, started);
  if (!status) return Error{std::move(err)};
  return static_cast<std::int32_t>(*status);
}

}  // namespace zelk
