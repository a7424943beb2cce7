// The agent registry: nestory/.registry (SQLite), one row per listener id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace zelk {

extern const char* const kAgentsTableSql;  // exact text, 181 bytes

Status register_agent(const std::string& id, const std::string& address,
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

}  // namespace zelk
