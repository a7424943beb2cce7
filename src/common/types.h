// The session record info.json and its typed JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace zelk {

namespace platform {
struct ProcessEntry;
}

// A number in 0..4294967295, or a text such as "BUSY".
using PidValue = std::variant<std::uint32_t, std::string>;

enum class PerchState {
  Listener,
  Capsule,
  Live,
  Psyche,
  Spine,
  Touch,
  Working
};
const char* perch_state_name(PerchState state);
std::optional<PerchState> perch_state_from_name(const std::string& name);

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

struct InfoJson {
  std::string zelk_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const InfoJson&) const = default;
};

// Compact JSON, members in the fixed order, absent optionals left out.
// Bytes that are not UTF-8 are written as U+FFFD.
std::string serialize_info_json(const InfoJson& record);
// The same text, but text that is not UTF-8 is an error.
Result<std::string> try_serialize_info_json(const InfoJson& record);
// Typed read: any member order, unknown members ignored; a duplicate member,
// a missing required member or a wrong type fails (nullopt).
std::optional<InfoJson> parse_info_json(const std::string& text);

inline constexpr const char* kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";
bool has_working_perch_notice(const std::string& text);

InfoJson build_session_record(const std::string& id, const std::string& mode,
                              std::uint32_t own_pid,
                              const std::optional<std::string>& session_id,
                              bool live, bool psyche);
// Replaces info.json whole (write and rename, so a link there is replaced,
// not written through); failures are fatal stops.
void write_session_record(const std::string& id, const InfoJson& record);
std::optional<InfoJson> read_session_record(const std::filesystem::path& path);
std::optional<std::uint32_t> read_record_pid(
    const std::filesystem::path& perch);
bool process_alive(std::uint32_t pid);
std::optional<std::uint32_t> find_host_parent_pid();
// The walk behind find_host_parent_pid over a given process table: up to 10
// steps from own_pid towards the first ancestor whose name starts with
// "claude" (any case), else own_pid's direct parent.
std::optional<std::uint32_t> find_host_parent_pid_in(
    const std::vector<platform::ProcessEntry>& table, std::uint32_t own_pid);

}  // namespace zelk
