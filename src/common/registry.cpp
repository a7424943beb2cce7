#include "common/registry.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>

#include "common/connection_cache.h"
#include "common/home_layout.h"
#include "common/readonly_db.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "platform/platform.h"

namespace zelk {

const char* const kAgentsTableSql =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

constexpr const char* kRegisterSql =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kLookupSql =
    "SELECT address, pid FROM agents WHERE id = ?1";
constexpr const char* kUnregisterSql = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kListSql =
    "SELECT id, address, pid, started FROM agents ORDER BY id";

std::filesystem::path registry_path(const std::filesystem::path& dir) {
  return registry_in(dir);
}

Result<sqlite::Db> open_registry(const std::filesystem::path& dir) {
  return sqlite::open_shared(registry_path(dir), kAgentsTableSql);
}

// Runs op on a registry connection: the full open sequence on a fresh one,
// or a kept connection while it still belongs to the file (see
// connection_cache.h), which saves the open on every delivery.
Status with_registry(const std::filesystem::path& dir,
                     const std::function<Status(sqlite::Db&)>& op) {
  return sqlite::with_connection(
      registry_path(dir), [&] { return open_registry(dir); }, op);
}

Status run_with_id(sqlite::Db& db, const char* sql, const std::string& id) {
  auto lease = db.prepare_cached(sql);
  if (!lease) return lease.error();
  return (*lease)->bind_text(1, id).run();
}

}  // namespace

Status register_agent(const std::string& id, const std::string& address,
                      const std::filesystem::path& dir) {
  return with_registry(dir, [&](sqlite::Db& db) -> Status {
    auto lease = db.prepare_cached(kRegisterSql);
    if (!lease) return lease.error();
    return (*lease)
        ->bind_text(1, id)
        .bind_text(2, address)
        .bind_int64(3, platform::current_pid())
        .bind_text(4, local_timestamp_text())
        .run();
  });
}

std::optional<AgentEntry> lookup_agent(const std::string& id,
                                       const std::filesystem::path& dir) {
  std::optional<AgentEntry> entry;
  auto st = with_registry(dir, [&](sqlite::Db& db) -> Status {
    auto lease = db.prepare_cached(kLookupSql);
    if (!lease) return lease.error();
    sqlite::Stmt& stmt = **lease;
    auto row = stmt.bind_text(1, id).step();
    if (!row) return row.error();
    if (!*row) return {};
    entry.emplace();
    if (stmt.column_type(0) == SQLITE_TEXT)
      entry->address = stmt.column_text(0);
    if (stmt.column_type(1) == SQLITE_INTEGER) {
      std::int64_t pid = stmt.column_int64(1);
      if (pid >= 0 && pid <= 0xFFFFFFFFLL) {
        entry->pid = static_cast<std::uint32_t>(pid);
      }
    }
    return {};
  });
  if (!st) return std::nullopt;
  return entry;
}

std::optional<std::string> lookup_agent_address(
    const std::string& id, const std::filesystem::path& dir) {
  auto entry = lookup_agent(id, dir);
  return entry ? entry->address : std::nullopt;
}

std::optional<std::uint32_t> lookup_agent_pid(
    const std::string& id, const std::filesystem::path& dir) {
  auto entry = lookup_agent(id, dir);
  return entry ? entry->pid : std::nullopt;
}

Status unregister_agent(const std::string& id,
                        const std::filesystem::path& dir) {
  return with_registry(
      dir, [&](sqlite::Db& db) { return run_with_id(db, kUnregisterSql, id); });
}

Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& dir) {
  std::vector<AgentRow> rows;
  auto st = with_registry(dir, [&](sqlite::Db& db) -> Status {
    auto lease = db.prepare_cached(kListSql);
    if (!lease) return lease.error();
    sqlite::Stmt& stmt = **lease;
    for (;;) {
      auto more = stmt.step();
      if (!more) return more.error();
      if (!*more) return {};
      rows.push_back({stmt.column_text(0), stmt.column_text(1),
                      stmt.column_int64(2), stmt.column_text(3)});
    }
  });
  if (!st) return st.error();
  return rows;
}

// ---- Operator commands -----------------------------------------------------

namespace {

constexpr const char* kUnregisterIfSql =
    "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3";

Status select_agents(sqlite::Db& db, std::vector<AgentRow>* rows) {
  auto present = sqlite::has_table(db, "agents");
  if (!present) return present.error();
  if (!*present) return {};
  auto stmt = db.prepare(kListSql);
  if (!stmt) return stmt.error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) return {};
    rows->push_back({stmt->column_text(0), stmt->column_text(1),
                     stmt->column_int64(2), stmt->column_text(3)});
  }
}

}  // namespace

Result<std::vector<AgentRow>> read_agents(const std::filesystem::path& dir) {
  std::vector<AgentRow> rows;
  bool found = false;
  Status st = sqlite::read_without_changes(
      registry_path(dir),
      [&](sqlite::Db& db) {
        rows.clear();
        return select_agents(db, &rows);
      },
      &found);
  if (!st) return st.error();
  return rows;
}

Status unregister_agent_if_unchanged(const AgentRow& row,
                                     const std::filesystem::path& dir,
                                     bool* removed) {
  *removed = false;
  return with_registry(dir, [&](sqlite::Db& db) -> Status {
    auto lease = db.prepare_cached(kUnregisterIfSql);
    if (!lease) return lease.error();
    Status st = (*lease)
                    ->bind_text(1, row.id)
                    .bind_int64(2, row.pid)
                    .bind_text(3, row.address)
                    .run();
    if (st) *removed = sqlite3_changes(db.handle()) > 0;
    return st;
  });
}

}  // namespace zelk
