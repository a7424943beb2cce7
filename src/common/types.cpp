#include "common/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/ascii.h"
#include "common/fatal.h"
#include "common/home_layout.h"
#include "common/nestory.h"
#include "common/timefmt.h"
#include "platform/platform.h"

namespace zelk {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::pair<PerchState, const char*>, 7> kStateNames{{
    {PerchState::Listener, "listener"},
    {PerchState::Capsule, "capsule"},
    {PerchState::Live, "live"},
    {PerchState::Psyche, "psyche"},
    {PerchState::Spine, "spine"},
    {PerchState::Touch, "touch"},
    {PerchState::Working, "working"},
}};

ordered_json to_json(const InfoJson& r) {
  ordered_json j = ordered_json::object();
  j["zelk_id"] = r.zelk_id;
  j["started"] = r.started;
  j["mode"] = r.mode;
  if (const auto* n = std::get_if<std::uint32_t>(&r.pid)) {
    j["pid"] = *n;
  } else {
    j["pid"] = std::get<std::string>(r.pid);
  }
  j["session_id"] = r.session_id;
  j["state"] = perch_state_name(r.state);
  if (r.parent_pid) j["parent_pid"] = *r.parent_pid;
  if (r.parent_id) j["parent_id"] = *r.parent_id;
  if (r.agent_id) j["agent_id"] = *r.agent_id;
  if (r.cwd) j["cwd"] = *r.cwd;
  if (!r.project_history.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& e : r.project_history) {
      ordered_json item = ordered_json::object();
      item["name"] = e.name;
      item["branch"] = e.branch;
      item["first_seen"] = e.first_seen;
      item["last_seen"] = e.last_seen;
      list.push_back(std::move(item));
    }
    j["project_history"] = std::move(list);
  }
  return j;
}

// Parses text into a DOM, failing on syntax errors and on any object that
// names a member twice (the DOM alone would silently keep one of them).
std::optional<json> parse_without_duplicates(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t track = [&](int, json::parse_event_t event,
                                      json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back()
                 .insert(parsed.get_ref<const std::string&>())
                 .second) {
          duplicate = true;
        }
        break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      default: break;
    }
    return true;
  };
  json doc = json::parse(text, track, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

// A member that must be present and a string.
bool take_string(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A member that may be missing or null; otherwise a string.
bool take_optional_string(const json& obj, const char* key,
                          std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// JSON integer within 0..4294967295.
std::optional<std::uint32_t> as_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFLL) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

const char* perch_state_name(PerchState state) {
  for (const auto& [value, name] : kStateNames) {
    if (value == state) return name;
  }
  return "listener";
}

std::optional<PerchState> perch_state_from_name(const std::string& name) {
  for (const auto& [value, state_name] : kStateNames) {
    if (name == state_name) return value;
  }
  return std::nullopt;
}

std::string serialize_info_json(const InfoJson& record) {
  return to_json(record).dump(-1, ' ', false,
                              ordered_json::error_handler_t::replace);
}

Result<std::string> try_serialize_info_json(const InfoJson& record) {
  try {
    return to_json(record).dump(-1, ' ', false,
                                ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

std::optional<InfoJson> parse_info_json(const std::string& text) {
  auto doc = parse_without_duplicates(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& j = *doc;

  InfoJson r;
  if (!take_string(j, "zelk_id", r.zelk_id) ||
      !take_string(j, "started", r.started) ||
      !take_string(j, "mode", r.mode) ||
      !take_string(j, "session_id", r.session_id)) {
    return std::nullopt;
  }

  auto pid = j.find("pid");
  if (pid == j.end()) return std::nullopt;
  if (pid->is_string()) {
    r.pid = pid->get<std::string>();
  } else if (auto n = as_u32(*pid)) {
    r.pid = *n;
  } else {
    return std::nullopt;
  }

  auto state = j.find("state");
  if (state == j.end() || !state->is_string()) return std::nullopt;
  auto parsed_state = perch_state_from_name(state->get<std::string>());
  if (!parsed_state) return std::nullopt;
  r.state = *parsed_state;

  if (auto pp = j.find("parent_pid"); pp != j.end() && !pp->is_null()) {
    auto n = as_u32(*pp);
    if (!n) return std::nullopt;
    r.parent_pid = *n;
  }
  if (!take_optional_string(j, "parent_id", r.parent_id) ||
      !take_optional_string(j, "agent_id", r.agent_id) ||
      !take_optional_string(j, "cwd", r.cwd)) {
    return std::nullopt;
  }

  if (auto hist = j.find("project_history"); hist != j.end()) {
    if (!hist->is_array()) return std::nullopt;
    for (const auto& item : *hist) {
      if (!item.is_object()) return std::nullopt;
      ProjectHistoryEntry e;
      if (!take_string(item, "name", e.name) ||
          !take_string(item, "branch", e.branch) ||
          !take_string(item, "first_seen", e.first_seen) ||
          !take_string(item, "last_seen", e.last_seen)) {
        return std::nullopt;
      }
      r.project_history.push_back(std::move(e));
    }
  }
  return r;
}

bool has_working_perch_notice(const std::string& text) {
  return text.find(kWorkingPerchNotice) != std::string::npos;
}

InfoJson build_session_record(const std::string& id, const std::string& mode,
                              std::uint32_t own_pid,
                              const std::optional<std::string>& session_id,
                              bool live, bool psyche) {
  InfoJson r;
  r.zelk_id = id;
  r.mode = mode;
  r.pid = own_pid;

  if (session_id) {
    r.session_id = *session_id;
  } else if (auto env = platform::get_env("ZELK_SESSION_ID")) {
    r.session_id = *env;
  } else {
    r.session_id = new_session_id();
  }

  if (psyche) {
    r.state = PerchState::Psyche;
  } else if (live) {
    r.state = PerchState::Live;
  } else {
    // A listener restarted for a live session stays live.
    auto previous = read_session_record(info_json_path(id));
    r.state = previous && previous->state == PerchState::Live
                  ? PerchState::Live
                  : PerchState::Listener;
  }

  if (r.state == PerchState::Live) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) r.cwd = path_text(cwd);
  }

  r.parent_pid = find_host_parent_pid();
  r.started = local_timestamp_text();
  return r;
}

void write_session_record(const std::string& id, const InfoJson& record) {
  auto text = try_serialize_info_json(record);
  if (!text) fatal_stop("Failed to serialize info.json", text.error().message);
  auto written = write_atomically(info_json_path(id), *text);
  if (!written)
    fatal_stop("Failed to write info.json", written.error().message);
}

std::optional<InfoJson> read_session_record(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse_info_json(*text);
}

std::optional<std::uint32_t> read_record_pid(
    const std::filesystem::path& perch) {
  auto record = read_session_record(PerchLayout(perch).info_json());
  if (!record) return std::nullopt;
  if (const auto* n = std::get_if<std::uint32_t>(&record->pid)) return *n;
  return std::nullopt;
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

std::optional<std::uint32_t> find_host_parent_pid_in(
    const std::vector<platform::ProcessEntry>& table, std::uint32_t own_pid) {
  std::unordered_map<std::uint32_t, const platform::ProcessEntry*> by_pid;
  for (const auto& entry : table) by_pid.insert_or_assign(entry.pid, &entry);

  std::set<std::uint32_t> visited;
  std::optional<std::uint32_t> direct_parent;
  std::uint32_t current = own_pid;
  for (int step = 0; step < 10; ++step) {
    if (!visited.insert(current).second) break;
    auto it = by_pid.find(current);
    if (it == by_pid.end()) break;
    std::uint32_t parent = it->second->parent_pid;
    if (parent == 0) break;
    if (!direct_parent) direct_parent = parent;
    // ASCII lower-casing suffices: no other character lower-cases into
    // "claude".
    auto p = by_pid.find(parent);
    if (p != by_pid.end() &&
        ascii_lower(p->second->exe_name).rfind("claude", 0) == 0) {
      return parent;
    }
    current = parent;
  }
  return direct_parent;
}

std::optional<std::uint32_t> find_host_parent_pid() {
  auto table = platform::process_table();
  if (!table) return std::nullopt;
  return find_host_parent_pid_in(*table, platform::current_pid());
}

}  // namespace zelk
