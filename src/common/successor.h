// The successor listener: finding the listener executable that the host
// installed, and starting it in this console and waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zelk {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// File name of the listener executable inside an installation directory.
extern const std::string kListenerExeName;

// The user's profile directory: USERPROFILE, and on POSIX HOME when
// USERPROFILE is unset. nullopt when unusable (unset or not valid Unicode).
std::optional<std::string> user_profile_dir();

// The host's installed-plugins file: USERPROFILE/.claude/plugins/
// installed_plugins.json (on POSIX HOME stands in when USERPROFILE is
// unset). nullopt when neither variable is usable.
std::optional<std::filesystem::path> installed_plugins_path();

// The installation directory named by an installed-plugins file's text:
// plugins -> "drav@hubfold" -> first element -> installPath. nullopt when the
// text is not JSON or any step is missing or of another kind.
std::optional<std::string> install_path_from_json(std::string_view text);

// The installed listener executable when it exists. The file is parsed
// again only when it changed since the last call (identity, size or write
// time); the executable's existence is checked on every call. Safe to call
// from several threads.
std::optional<std::filesystem::path> find_installed_listener();

// The installed executable when it exists and is not the running one.
std::optional<std::filesystem::path> find_handoff_target();

// Whether two paths name the same file: equal component by component, or
// equal once both are resolved through the file system. False when either
// cannot be resolved.
bool same_executable(const std::filesystem::path& a,
                     const std::filesystem::path& b);

// Starts exe with args and exactly vars as its environment (this process's
// environment when vars is empty) in this process's place in the
// foreground (see platform::run_in_foreground) and waits for it. Returns its
// exit status; the error is a text naming the failed step. started, when
// given, runs once the child exists, before the wait.
Result<std::int32_t> spawn_and_wait(const std::filesystem::path& exe,
                                    const std::vector<std::string>& args,
                                    const EnvVars& vars,
                                    const std::function<void()>& started = {});

}  // namespace zelk
