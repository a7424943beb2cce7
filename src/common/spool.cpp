#include "spool.h"

#include <chrono>
#include <optional>
#include <utility>

#include "connection_cache.h"
#include "markers.h"
#include "nestory.h"
#include "platform/platform.h"
#include "readonly_db.h"
#include "sqlite_db.h"
#include "timefmt.h"

namespace zelk {

const char* const kMessagesTableSql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr const char* kAddDeliveredSql =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferredSql =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

// Partial indexes keep the per-cycle purge, count and drains independent of
// how many delivered rows have piled up. Each WHERE repeats a term of the
// statements below word for word, which is what lets SQLite use it.
constexpr const char* kIndexSql =
    "CREATE INDEX IF NOT EXISTS messages_undelivered ON messages(id)"
    " WHERE delivered = 0;"
    "CREATE INDEX IF NOT EXISTS messages_expiry"
    " ON messages(created_at + ttl_seconds) WHERE ttl_seconds > 0";

constexpr const char* kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kPurgeSql =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds "
    "< ?1";
constexpr const char* kCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kDrainSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred "
    "= 0 ORDER BY id ASC";
constexpr const char* kDrainWithMetaSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
    "AND deferred = 0 ORDER BY id ASC";
constexpr const char* kListSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
constexpr const char* kMarkDeliveredSql =
    "UPDATE messages SET delivered = 1 WHERE id = ?1";

Result<sqlite::Db> open_spool(const fs::path& perch, const fs::path& db_path) {
  std::string err;
  if (!platform::create_private_directories(perch, &err)) return Error{err};
  auto db = sqlite::Db::open(db_path);
  if (!db) return db.error();
  // The lock wait comes first: switching a fresh file to WAL and creating
  // the table must wait for concurrent openers, not fail with SQLITE_BUSY.
  if (auto st = db->set_busy_wait(kBusyTimeout); !st) return st.error();
  if (auto st = db->enable_wal(kBusyTimeout); !st) return st.error();
  // In WAL mode a commit then needs no fsync (the log is synced at each
  // checkpoint): a crash of the process loses nothing, only a power loss may
  // drop the last commits. Locks are held for microseconds instead of a disk
  // flush, so a busy spool does not turn into "database is locked".
  (void)db->exec("PRAGMA synchronous = NORMAL");
  if (auto st = db->exec(kMessagesTableSql); !st) return st.error();
  // On a current table these fail with "duplicate column name".
  (void)db->exec(kAddDeliveredSql);
  (void)db->exec(kAddDeferredSql);
  // Only speed depends on the indexes; a spool without them still works.
  (void)db->exec(kIndexSql);
  return db;
}

// Validates the id, then runs op(db) on an open spool connection (kept open
// across calls where that is safe, see connection_cache.h).
template <class T, class Op>
Result<T> with_spool(const std::string& zelk_id, const fs::path& dir, Op&& op) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  const fs::path perch = dir / platform::path_from_utf8(zelk_id);
  const fs::path db_path = perch / platform::path_from_utf8("spool.db");
  std::optional<Result<T>> result;
  Status st = sqlite::with_connection(
      db_path, [&] { return open_spool(perch, db_path); },
      [&](sqlite::Db& db) -> Status {
        result.emplace(op(db));
        if (!result->ok()) return result->error();
        return {};
      });
  if (!st) return st.error();
  return std::move(*result);
}

// Statements are kept prepared on the connection: with a cached connection
// the per-cycle check then parses nothing.
Status run_cached(sqlite::Db& db, const char* sql) {
  auto lease = db.prepare_cached(sql);
  if (!lease) return lease.error();
  return (*lease)->run();
}

Status purge_expired(sqlite::Db& db) {
  auto lease = db.prepare_cached(kPurgeSql);
  if (!lease) return lease.error();
  sqlite::Stmt& stmt = **lease;
  return stmt.bind_int64(1, now_secs()).run();
}

struct PendingRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

Result<std::vector<PendingRow>> select_rows(sqlite::Db& db, const char* sql,
                                            bool with_created_at) {
  auto lease = db.prepare_cached(sql);
  if (!lease) return lease.error();
  sqlite::Stmt& stmt = **lease;
  std::vector<PendingRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return more.error();
    if (!*more) break;
    PendingRow row;
    row.id = stmt.column_int64(0);
    row.from_id = stmt.column_text(1);
    row.body = stmt.column_text(2);
    if (with_created_at) row.created_at = stmt.column_int64(3);
    rows.push_back(std::move(row));
  }
  return rows;
}

Status mark_delivered(sqlite::Db& db, const std::vector<PendingRow>& rows) {
  if (rows.empty()) return {};
  auto lease = db.prepare_cached(kMarkDeliveredSql);
  if (!lease) return lease.error();
  sqlite::Stmt& stmt = **lease;
  for (const auto& row : rows) {
    stmt.reset();
    if (auto st = stmt.bind_int64(1, row.id).run(); !st) return st;
  }
  return {};
}

// Purges, then selects and marks the pending rows in one write transaction,
// so concurrent drains never hand out the same row and a failure marks none.
Result<std::vector<PendingRow>> drain_rows(sqlite::Db& db, const char* sql,
                                           bool with_created_at) {
  if (auto st = purge_expired(db); !st) return st.error();
  if (auto st = run_cached(db, "BEGIN IMMEDIATE"); !st) return st.error();
  auto rows = select_rows(db, sql, with_created_at);
  Status st = rows ? mark_delivered(db, *rows) : Status(rows.error());
  if (st) st = run_cached(db, "COMMIT");
  if (!st) {
    (void)db.exec("ROLLBACK");
    return st.error();
  }
  return rows;
}

}  // namespace

void set_spool_connection_cache_for_testing(bool enabled) {
  sqlite::set_connection_cache_enabled(enabled);
}

Status insert_message(const std::string& zelk_id, const std::string& from_id,
                      const std::string& body, const fs::path& dir) {
  Status st = with_spool<void>(zelk_id, dir, [&](sqlite::Db& db) -> Status {
    auto lease = db.prepare_cached(kInsertSql);
    if (!lease) return lease.error();
    sqlite::Stmt& stmt = **lease;
    return stmt.bind_text(1, from_id)
        .bind_text(2, body)
        .bind_int64(3, now_secs())
        .bind_int64(4, 0)
        .run();
  });
  if (st) set_has_messages(zelk_id);
  return st;
}

Result<std::int64_t> count_pending(const std::string& zelk_id,
                                   const fs::path& dir) {
  return with_spool<std::int64_t>(
      zelk_id, dir, [](sqlite::Db& db) -> Result<std::int64_t> {
        auto lease = db.prepare_cached(kCountSql);
        if (!lease) return lease.error();
        sqlite::Stmt& stmt = **lease;
        auto row = stmt.bind_int64(1, now_secs()).step();
        if (!row) return row.error();
        if (!*row) return Error{"COUNT returned no row"};
        return stmt.column_int64(0);
      });
}

Result<std::vector<std::string>> drain_messages(const std::string& zelk_id,
                                                const fs::path& dir) {
  using Texts = std::vector<std::string>;
  return with_spool<Texts>(zelk_id, dir, [](sqlite::Db& db) -> Result<Texts> {
    auto rows = drain_rows(db, kDrainSql, false);
    if (!rows) return rows.error();
    Texts texts;
    texts.reserve(rows->size());
    for (auto& row : *rows) {
      if (row.from_id.empty()) {
        texts.push_back(std::move(row.body));
      } else {
        texts.push_back("__REPLY_TO__:" + row.from_id + "\n" + row.body);
      }
    }
    return texts;
  });
}

Result<std::vector<DrainedMessage>> drain_messages_with_meta(
    const std::string& zelk_id, const fs::path& dir) {
  using Messages = std::vector<DrainedMessage>;
  return with_spool<Messages>(
      zelk_id, dir, [](sqlite::Db& db) -> Result<Messages> {
        auto rows = drain_rows(db, kDrainWithMetaSql, true);
        if (!rows) return rows.error();
        Messages messages;
        messages.reserve(rows->size());
        for (auto& row : *rows) {
          messages.push_back(
              {std::move(row.from_id), std::move(row.body), row.created_at});
        }
        return messages;
      });
}

Result<std::vector<SpoolRow>> list_undelivered(const std::string& zelk_id,
                                               const fs::path& dir) {
  using Rows = std::vector<SpoolRow>;
  return with_spool<Rows>(zelk_id, dir, [](sqlite::Db& db) -> Result<Rows> {
    if (auto st = purge_expired(db); !st) return st.error();
    auto rows = select_rows(db, kListSql, true);
    if (!rows) return rows.error();
    Rows out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      out.push_back({row.id, std::move(row.from_id), std::move(row.body),
                     row.created_at});
    }
    return out;
  });
}

// ---- Read-only queries (operator commands) ---------------------------------

namespace {

constexpr const char* kHasMessagesTableSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'";
constexpr const char* kInboxSql =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE "
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "ORDER BY id ASC";

Status select_inbox(sqlite::Db& db, std::int64_t now,
                    std::vector<InboxRow>* rows) {
  // A spool caught between its creation and its table holds nothing yet.
  auto has_table = db.prepare(kHasMessagesTableSql);
  if (!has_table) return has_table.error();
  auto present = has_table->step();
  if (!present) return present.error();
  if (!*present) return {};
  auto stmt = db.prepare(kInboxSql);
  if (!stmt) return stmt.error();
  stmt->bind_int64(1, now);
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) return {};
    rows->push_back({stmt->column_int64(0), stmt->column_text(1),
                     stmt->column_text(2), stmt->column_int64(3),
                     stmt->column_int64(4) != 0});
  }
}

}  // namespace

Result<std::vector<InboxRow>> read_inbox(const std::string& zelk_id,
                                         const fs::path& dir,
                                         std::int64_t now) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  const fs::path db_path =
      dir / platform::path_from_utf8(zelk_id) / platform::path_from_utf8("spool.db");
  std::vector<InboxRow> rows;
  bool found = false;
  Status st = sqlite::read_without_changes(
      db_path,
      [&](sqlite::Db& db) {
        rows.clear();
        return select_inbox(db, now, &rows);
      },
      &found);
  if (!st) return st.error();
  return rows;
}

}  // namespace zelk
