// Finding the listener executable that the host installed, and starting a
// successor listener that shares this console and waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace zelk {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// File name of the listener executable inside an installation directory.
extern const char* const kListenerExeName;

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

// The whole content of a file that other processes may replace or delete
// while it is read, opened with every sharing mode. On Windows a classic
// rename onto the file (MoveFileExW) still fails while it is open, so it is
// read only when file_state shows a change. nullopt when unreadable.
std::optional<std::string> read_file_shared(const std::filesystem::path& path);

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

// The path with every link resolved, absolute, and on Windows in the letter
// case the file system holds. nullopt when it cannot be resolved.
std::optional<std::filesystem::path> resolved_path(
    const std::filesystem::path& path);

// "\"exe\" \"arg1\" \"arg2\"" plus a terminating NUL, in UTF-16. Nothing is
// escaped: callers pass only fixed words and listener ids, which hold no
// double quote.
std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args);

// "name=value\0" per variable in the given order, then one more NUL, in
// UTF-16; not sorted. nullopt for an empty list (the child then inherits
// this process's environment).
std::optional<std::u16string> build_environment_block(const EnvVars& vars);

// Starts exe with args and exactly vars as its environment (this process's
// environment when vars is empty), sharing this process's standard streams
// and nothing else, and waits for it without a time limit. Returns its exit
// status; on POSIX a death by signal gives 128 + the signal number, and a
// SIGINT, SIGTERM or SIGHUP that reaches this process meanwhile is passed on
// to the child. The error is a text naming the failed step.
Result<std::int32_t> spawn_and_wait(const std::filesystem::path& exe,
                                    const std::vector<std::string>& args,
                                    const EnvVars& vars);

}  // namespace zelk
