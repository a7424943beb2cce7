#include "registry.h"

#include <sqlite3.h>

#include <chrono>

#include "platform/platform.h"
#include "sqlite_db.h"
#include "timefmt.h"

namespace zelk {

const char* const kAgentsTableSql =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr const char* kRegisterSql =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kAddressSql = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kPidSql = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kUnregisterSql = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kListSql =
    "SELECT id, address, pid, started FROM agents ORDER BY id";

// A fresh connection per call; nothing outlives it.
Result<sqlite::Db> open_registry(const std::filesystem::path& dir) {
  auto db = sqlite::Db::open(dir / platform::path_from_utf8(".registry"));
  if (!db) return db.error();
  // Lock wait first: the switch to WAL may have to wait for another opener.
  if (auto st = db->set_busy_wait(kBusyTimeout); !st) return st.error();
  if (auto st = db->enable_wal(kBusyTimeout); !st) return st.error();
  if (auto st = db->exec(kAgentsTableSql); !st) return st.error();
  return db;
}

// Column 0 of the first row of a one-parameter query; nullopt on any failure
// or when there is no row or the column has another type.
std::optional<sqlite::Stmt> first_row(sqlite::Db& db, const char* sql,
                                      const std::string& id, int wanted_type) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->bind_text(1, id).step();
  if (!row || !*row || stmt->column_type(0) != wanted_type) return std::nullopt;
  return std::move(*stmt);
}

}  // namespace

Status register_agent(const std::string& id, const std::string& address,
                      const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto stmt = db->prepare(kRegisterSql);
  if (!stmt) return stmt.error();
  return stmt->bind_text(1, id)
      .bind_text(2, address)
      .bind_int64(3, platform::current_pid())
      .bind_text(4, local_timestamp_text())
      .run();
}

std::optional<std::string> lookup_agent_address(
    const std::string& id, const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto row = first_row(*db, kAddressSql, id, SQLITE_TEXT);
  if (!row) return std::nullopt;
  return row->column_text(0);
}

std::optional<std::uint32_t> lookup_agent_pid(
    const std::string& id, const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto row = first_row(*db, kPidSql, id, SQLITE_INTEGER);
  if (!row) return std::nullopt;
  std::int64_t pid = row->column_int64(0);
  if (pid < 0 || pid > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

Status unregister_agent(const std::string& id,
                        const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto stmt = db->prepare(kUnregisterSql);
  if (!stmt) return stmt.error();
  return stmt->bind_text(1, id).run();
}

Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return db.error();
  auto stmt = db->prepare(kListSql);
  if (!stmt) return stmt.error();
  std::vector<AgentRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) return rows;
    rows.push_back({stmt->column_text(0), stmt->column_text(1),
                    stmt->column_int64(2), stmt->column_text(3)});
  }
}

}  // namespace zelk
