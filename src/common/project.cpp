#include "common/project.h"

#include <set>
#include <system_error>

#include "common/fatal.h"
#include "common/nestory.h"
#include "common/protocol.h"
#include "platform/platform.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string trim(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Trimmed standard output of a successful `git -C dir <args>`; nullopt when
// git cannot start, fails, runs out of time or writes something not UTF-8.
std::optional<std::string> git_output(const fs::path& dir,
                                      std::vector<std::string> args,
                                      std::chrono::milliseconds limit) {
  auto dir_text = platform::path_to_utf8_strict(dir);
  if (!dir_text) return std::nullopt;  // git could not be handed this path
  args.insert(args.begin(), {"-C", *dir_text});
  std::string err;
  auto run = platform::run_tool("git", args, limit, &err);
  if (!run || run->status != 0 || !is_valid_utf8(run->out)) return std::nullopt;
  return trim(run->out);
}

std::optional<std::string> final_name(const fs::path& dir) {
  auto name = dir.filename();
  if (name.empty()) return std::nullopt;
  return platform::path_to_utf8_strict(name);
}

// Member-order-blind equality: the history counts as unchanged when only the
// order of some object's members differs.
bool same_value(const ordered_json& a, const ordered_json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

ordered_json new_entry(const std::string& name, const std::string& branch,
                       const std::string& now) {
  ordered_json entry = ordered_json::object();
  entry["name"] = name;
  entry["branch"] = branch;
  entry["first_seen"] = now;
  entry["last_seen"] = now;
  return entry;
}

bool names_entry(const ordered_json& element, const std::string& name) {
  if (!element.is_object()) return false;
  auto it = element.find("name");
  return it != element.end() && it->is_string() &&
         it->get_ref<const std::string&>() == name;
}

}  // namespace

std::string git_branch(const fs::path& dir, std::chrono::milliseconds limit) {
  return git_output(dir, {"symbolic-ref", "--short", "-q", "HEAD"}, limit)
      .value_or("");
}

std::optional<std::string> git_remote_project_name(
    const fs::path& dir, std::chrono::milliseconds limit) {
  auto url = git_output(dir, {"remote", "get-url", "origin"}, limit);
  if (!url) return std::nullopt;
  return project_name_from_url(*url);
}

std::optional<std::string> project_name_from_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string name = url.substr(url.rfind('/') + 1);  // npos + 1 == 0
  name = name.substr(name.rfind(':') + 1);
  constexpr std::string_view kGit = ".git";
  if (name.ends_with(kGit)) name.resize(name.size() - kGit.size());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> git_root_name(const fs::path& dir) {
  fs::path d = dir;
  // "/a/b/" names the directory b, as "/a/b" does.
  if (!d.has_filename() && d.has_relative_path()) d = d.parent_path();
  for (;;) {
    if (any_entry_at(d / ".git")) return final_name(d);
    fs::path parent = d.parent_path();
    if (parent.empty() || parent == d) return std::nullopt;
    d = parent;
  }
}

std::vector<std::string> current_project_names(
    std::chrono::milliseconds limit) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  auto root = git_root_name(cwd);
  if (!root) {
    if (auto own = final_name(cwd)) return {*own};
    return {};
  }
  std::vector<std::string> names{*root};
  auto remote = git_remote_project_name(cwd, limit);
  if (remote && *remote != *root) names.push_back(*remote);
  return names;
}

void migrate_legacy_history(ordered_json& history, const std::string& now) {
  std::set<std::string> named;
  for (const auto& element : history) {
    if (!element.is_object()) continue;
    auto it = element.find("name");
    if (it != element.end() && it->is_string())
      named.insert(it->get<std::string>());
  }
  ordered_json migrated = ordered_json::array();
  for (auto& element : history) {
    if (!element.is_string()) {
      migrated.push_back(std::move(element));
      continue;
    }
    std::string name = element.get<std::string>();
    if (named.insert(name).second) migrated.push_back(new_entry(name, "", now));
  }
  history = std::move(migrated);
}

void upsert_history_entry(ordered_json& history, const std::string& name,
                          const std::string& branch, const std::string& now) {
  for (auto& element : history) {
    if (!names_entry(element, name)) continue;
    element["last_seen"] = now;
    element["branch"] = branch;
    return;
  }
  history.push_back(new_entry(name, branch, now));
}

bool update_project_history(const std::string& id,
                            const std::vector<std::string>& names,
                            const std::string& branch) {
  if (names.empty()) return false;
  try {
    const fs::path path = info_json_path(id);
    auto text = read_file(path);
    if (!text) return false;
    auto record =
        ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded() || !record.is_object()) return false;

    const std::string now = utc_timestamp_text();
    ordered_json history = ordered_json::array();
    auto member = record.find("project_history");
    if (member != record.end() && member->is_array()) history = *member;
    const ordered_json before = history;

    migrate_legacy_history(history, now);
    for (const auto& name : names)
      upsert_history_entry(history, name, branch, now);
    if (same_value(history, before)) return false;

    // Replaced in place when present, appended otherwise.
    record["project_history"] = std::move(history);
    std::string out =
        record.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    return write_atomically(path, out).ok();
  } catch (const std::exception&) {
    // A fatal stop of the path helpers, a clock before 1970 or text that
    // cannot be written as UTF-8: the history is best effort.
    return false;
  }
}

bool record_project_identity(const std::string& id) {
  auto names = current_project_names();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  return update_project_history(id, names, git_branch(cwd));
}

}  // namespace zelk
