// Project identity: which repository and branch the agent works in, kept in
// the project_history list of the listener's info.json. Every failure is
// silent (an empty branch, an absent name, a false result).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/timefmt.h"  // utc_timestamp_text

namespace zelk {

// Longest a single git run may take before it is killed and counts as
// failed: a git waiting on a lock, a slow drive or a credential prompt must
// not keep the listener from starting. The operations below take it as a
// default; callers that start git more slowly (emulators) may pass more.
inline constexpr std::chrono::milliseconds kGitTimeLimit{3000};

// `git symbolic-ref --short -q HEAD` in dir, trimmed; "" on a detached HEAD,
// outside a repository or on any failure.
std::string git_branch(const std::filesystem::path& dir,
                       std::chrono::milliseconds limit = kGitTimeLimit);
// The project name of dir's "origin" remote URL.
std::optional<std::string> git_remote_project_name(
    const std::filesystem::path& dir,
    std::chrono::milliseconds limit = kGitTimeLimit);
// The last path component of a URL (after "/" and then ":"), without one
// ".git" suffix; nullopt when that leaves nothing.
std::optional<std::string> project_name_from_url(const std::string& url);
// The name of the nearest directory from dir upwards holding ".git".
std::optional<std::string> git_root_name(const std::filesystem::path& dir);
// The repository name and, when it differs, the origin's project name; the
// directory's own name outside a repository (without running git).
std::vector<std::string> current_project_names(
    std::chrono::milliseconds limit = kGitTimeLimit);

// Turns plain-string entries of a history array into objects (dropping
// those already named by an object).
void migrate_legacy_history(nlohmann::ordered_json& history,
                            const std::string& now);
// Refreshes the first object entry named `name`, or appends a new one.
void upsert_history_entry(nlohmann::ordered_json& history,
                          const std::string& name, const std::string& branch,
                          const std::string& now);
// Edits project_history in the listener's info.json, leaving every other
// member in place. True when the file was rewritten.
bool update_project_history(const std::string& id,
                            const std::vector<std::string>& names,
                            const std::string& branch);

// The start-up sequence: names and branch of the current directory recorded
// for id. Same result as update_project_history.
bool record_project_identity(const std::string& id);

}  // namespace zelk
