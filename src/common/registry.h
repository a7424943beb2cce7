// The agent registry: nestory/.registry (SQLite), one row per listener id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zelk {

extern const char* const kAgentsTableSql;  // exact text, 181 bytes

Status register_agent(const std::string& id, const std::string& address,
                      const std::filesystem::path& dir);
// A row's address (when it is text) and pid (when it is a valid process
// id), in one look-up. Absent when there is no row or it cannot be read.
struct AgentEntry {
  std::optional<std::string> address;
  std::optional<std::uint32_t> pid;
};
std::optional<AgentEntry> lookup_agent(const std::string& id,
                                       const std::filesystem::path& dir);
std::optional<std::string> lookup_agent_address(
    const std::string& id, const std::filesystem::path& dir);
std::optional<std::uint32_t> lookup_agent_pid(const std::string& id,
                                              const std::filesystem::path& dir);
Status unregister_agent(const std::string& id,
                        const std::filesystem::path& dir);

struct AgentRow {
  std::string id;
  std::string address;
  std::int64_t pid = 0;
  std::string started;
};
// Every row, ordered by id (for `zelk agents`).
Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& dir);

// ---- Operator commands -----------------------------------------------------

// Every row, ordered by id, read without creating or changing any file (see
// readonly_db.h). No registry yet: no rows.
Result<std::vector<AgentRow>> read_agents(const std::filesystem::path& dir);
// Removes the row of id only while it still holds this pid and address, so
// a listener that registered the id again meanwhile keeps its row. *removed
// tells whether a row went.
Status unregister_agent_if_unchanged(const AgentRow& row,
                                     const std::filesystem::path& dir,
                                     bool* removed);

}  // namespace zelk
