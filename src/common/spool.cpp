#include "common/spool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "common/connection_cache.h"
#include "common/home_layout.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "common/readonly_db.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "platform/platform.h"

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

using sqlite::kBusyTimeout;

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
constexpr const char* kDrainWithMetaSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
    "AND deferred = 0 ORDER BY id ASC";
constexpr const char* kListSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
constexpr const char* kMarkDeliveredSql =
    "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Whether the spool has the table with every column and index below. Read
// from the schema itself: the spool records no version number, and spools of
// every version must keep opening in every other.
constexpr const char* kSchemaCurrentSql =
    "SELECT (SELECT COUNT(*) FROM pragma_table_info('messages')"
    " WHERE name IN ('delivered', 'deferred')) +"
    " (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"
    " AND name IN ('messages_undelivered', 'messages_expiry')) = 4";

Result<bool> schema_is_current(sqlite::Db& db) {
  auto stmt = db.prepare(kSchemaCurrentSql);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  return *row && stmt->column_int64(0) == 1;
}

// The table, the columns that spools of older versions lack (added with 0 in
// every existing row) and the indexes.
Status create_or_upgrade_schema(sqlite::Db& db) {
  if (auto st = db.exec(kMessagesTableSql); !st) return st;
  const std::pair<const char*, const char*> added[] = {
      {"delivered", kAddDeliveredSql}, {"deferred", kAddDeferredSql}};
  for (const auto& [column, sql] : added) {
    auto present = sqlite::has_column(db, "messages", column);
    if (!present) return present.error();
    if (*present) continue;
    if (auto st = db.exec(sql); !st) return st;
  }
  return db.exec(kIndexSql);
}

Result<sqlite::Db> open_spool(const fs::path& perch, const fs::path& db_path) {
  std::string err;
  if (!platform::create_private_directories(perch, &err)) return Error{err};
  auto db = sqlite::open_shared(db_path);
  if (!db) return db.error();
  Status schema = sqlite::upgrade_schema(
      *db, [&] { return schema_is_current(*db); },
      [&] { return create_or_upgrade_schema(*db); });
  if (!schema) {
    // A spool that has its table still works (missing indexes only cost
    // speed); the upgrade is tried again at the next open.
    auto present = sqlite::has_table(*db, "messages");
    if (!present || !*present) return schema.error();
  }
  return db;
}

fs::path perch_of(const std::string& zelk_id, const fs::path& dir) {
  return perch_in(dir, zelk_id).dir();
}

fs::path spool_db_in(const fs::path& perch) {
  return PerchLayout(perch).spool();
}

// Validates the id, then runs op(db) on an open spool connection (kept open
// across calls where that is safe, see connection_cache.h).
template <class T, class Op>
Result<T> with_spool(const std::string& zelk_id, const fs::path& dir, Op&& op) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  const fs::path perch = perch_of(zelk_id, dir);
  const fs::path db_path = spool_db_in(perch);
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

// Purges expired rows, then runs a query whose columns are those of
// kListSql.
Result<std::vector<SpoolRow>> purge_and_select(sqlite::Db& db,
                                               const char* sql) {
  if (auto st = purge_expired(db); !st) return st.error();
  auto lease = db.prepare_cached(sql);
  if (!lease) return lease.error();
  sqlite::Stmt& stmt = **lease;
  std::vector<SpoolRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return more.error();
    if (!*more) break;
    rows.push_back({stmt.column_int64(0), stmt.column_text(1),
                    stmt.column_text(2), stmt.column_int64(3)});
  }
  return rows;
}

// Marks rows[begin, end) delivered in one write transaction.
Status mark_delivered(sqlite::Db& db, const std::vector<SpoolRow>& rows,
                      std::size_t begin, std::size_t end) {
  if (begin >= end) return {};
  if (auto st = run_cached(db, "BEGIN IMMEDIATE"); !st) return st;
  Status st;
  {
    auto lease = db.prepare_cached(kMarkDeliveredSql);
    if (!lease) {
      st = lease.error();
    } else {
      sqlite::Stmt& stmt = **lease;
      for (std::size_t i = begin; i < end && st; ++i) {
        stmt.reset();
        st = stmt.bind_int64(1, rows[i].id).run();
      }
    }
  }
  if (st) st = run_cached(db, "COMMIT");
  if (!st) (void)db.exec("ROLLBACK");  // may already be rolled back
  return st;
}

}  // namespace

void set_spool_connection_cache_for_testing(bool enabled) {
  sqlite::set_connection_cache_enabled(enabled);
}

Status insert_message(const std::string& zelk_id, const std::string& from_id,
                      const std::string& body, const fs::path& dir) {
  // Success is what senders, the listener's close and the alarm file's
  // write-back take as "stored", so the row is synced to disk first. Marks
  // of delivered rows stay unsynced: a power cut can repeat a message, never
  // lose one.
  Status st = with_spool<void>(zelk_id, dir, [&](sqlite::Db& db) -> Status {
    return sqlite::synced(db, [&]() -> Status {
      auto lease = db.prepare_cached(kInsertSql);
      if (!lease) return lease.error();
      sqlite::Stmt& stmt = **lease;
      return stmt.bind_text(1, from_id)
          .bind_text(2, body)
          .bind_int64(3, now_secs())
          .bind_int64(4, 0)
          .run();
    });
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

std::string drained_text(const SpoolRow& row) {
  if (row.from_id.empty()) return row.body;
  return "__REPLY_TO__:" + row.from_id + "\n" + row.body;
}

Result<std::vector<std::string>> drain_messages(const std::string& zelk_id,
                                                const fs::path& dir) {
  auto drain = begin_drain(zelk_id, dir, kBusyTimeout);
  if (!drain) return drain.error();
  if (auto st = drain->mark_all(); !st) return st.error();
  std::vector<std::string> texts;
  texts.reserve(drain->rows().size());
  for (const auto& row : drain->rows()) texts.push_back(drained_text(row));
  return texts;
}

Result<std::vector<DrainedMessage>> drain_messages_with_meta(
    const std::string& zelk_id, const fs::path& dir) {
  auto drain = begin_drain(zelk_id, dir, kBusyTimeout);
  if (!drain) return drain.error();
  if (auto st = drain->mark_all(); !st) return st.error();
  std::vector<DrainedMessage> messages;
  messages.reserve(drain->rows().size());
  for (const auto& row : drain->rows()) {
    messages.push_back({row.from_id, row.body, row.created_at});
  }
  return messages;
}

// ---- SpoolDrain -------------------------------------------------------------

SpoolDrain::SpoolDrain() = default;
SpoolDrain::SpoolDrain(SpoolDrain&&) noexcept = default;
SpoolDrain& SpoolDrain::operator=(SpoolDrain&&) noexcept = default;
SpoolDrain::~SpoolDrain() = default;

Result<SpoolDrain> begin_drain(const std::string& zelk_id, const fs::path& dir,
                               std::chrono::milliseconds lock_wait) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  const fs::path perch = perch_of(zelk_id, dir);
  std::string err;
  if (!platform::create_private_directories(perch, &err)) return Error{err};
  const fs::path lock_path = PerchLayout(perch).drain_lock();
  SpoolDrain drain;
  drain.lock_ = platform::try_lock_file(lock_path, lock_wait, &err);
  if (!drain.lock_) {
    if (err.empty()) err = "another drain of this spool is in progress";
    return Error{"Failed to lock " + display_path(lock_path) + ": " + err};
  }
  drain.zelk_id_ = zelk_id;
  drain.dir_ = dir;
  auto rows =
      with_spool<std::vector<SpoolRow>>(zelk_id, dir, [](sqlite::Db& db) {
        return purge_and_select(db, kDrainWithMetaSql);
      });
  if (!rows) return rows.error();
  drain.rows_ = std::move(rows).value();
  return drain;
}

Status SpoolDrain::mark(std::size_t end) {
  Status st = with_spool<void>(zelk_id_, dir_, [&](sqlite::Db& db) -> Status {
    return mark_delivered(db, rows_, marked_, end);
  });
  if (st) marked_ = end;
  return st;
}

Status SpoolDrain::deliver(
    const std::function<Status(const SpoolRow&)>& hand_out) {
  while (marked_ < rows_.size()) {
    const std::size_t end = std::min(rows_.size(), marked_ + kBatch);
    for (std::size_t i = marked_; i < end; ++i) {
      if (Status out = hand_out(rows_[i]); !out) {
        // A failed mark here only means those rows come again later.
        if (i > marked_) (void)mark(i);
        return out;
      }
    }
    if (auto st = mark(end); !st) return st;
  }
  return {};
}

Status SpoolDrain::mark_all() { return mark(rows_.size()); }

// ---- SpoolWatch -------------------------------------------------------------

namespace {

// Longer than the coarsest modification-time clock a spool is likely to sit
// on (2 s on FAT), so that any write after a settled look changes the time.
constexpr std::chrono::seconds kSettleTime{3};

}  // namespace

SpoolWatch::SpoolWatch(const std::string& zelk_id, const fs::path& dir) {
  const fs::path perch = perch_of(zelk_id, dir);
  db_path_ = spool_db_in(perch);
  wal_path_ = PerchLayout(perch).spool_wal();
}

SpoolWatch::Look SpoolWatch::look() const {
  return {platform::file_state(db_path_), platform::file_state(wal_path_)};
}

bool SpoolWatch::changed() {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Look current = look();
  if (settled_ && current == *settled_) return false;
  std::int64_t newest = INT64_MIN;
  for (const auto& f : {current.db, current.wal}) {
    if (f) newest = std::max(newest, f->mtime_ns);
  }
  const auto settle =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kSettleTime).count();
  // A time in the future (a clock set back) is never settled either.
  if (newest == INT64_MIN || (newest <= now && now - newest >= settle)) {
    taken_ = current;
  } else {
    taken_.reset();
  }
  settled_.reset();
  return true;
}

void SpoolWatch::drained() {
  settled_ = taken_;
  taken_.reset();
}

Result<std::vector<SpoolRow>> list_undelivered(const std::string& zelk_id,
                                               const fs::path& dir) {
  return with_spool<std::vector<SpoolRow>>(zelk_id, dir, [](sqlite::Db& db) {
    return purge_and_select(db, kListSql);
  });
}

// ---- Read-only queries (operator commands) ---------------------------------

namespace {

constexpr const char* kInboxSql =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE "
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "ORDER BY id ASC";

// The newest rows first; read_history turns them round. ?2 = 0 takes every
// sender.
constexpr const char* kHistorySql =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE "
    "delivered = 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "AND (?2 = 0 OR from_id = ?3) AND created_at >= ?4 "
    "ORDER BY id DESC LIMIT ?5";

// Runs a query whose columns are those of kInboxSql into rows; bind binds
// its parameters.
Status select_rows_readonly(sqlite::Db& db, const char* sql,
                            const std::function<void(sqlite::Stmt&)>& bind,
                            std::vector<InboxRow>* rows) {
  // A spool caught between its creation and its table holds nothing yet.
  auto present = sqlite::has_table(db, "messages");
  if (!present) return present.error();
  if (!*present) return {};
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  bind(*stmt);
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) return {};
    rows->push_back({stmt->column_int64(0), stmt->column_text(1),
                     stmt->column_text(2), stmt->column_int64(3),
                     stmt->column_int64(4) != 0});
  }
}

Result<std::vector<InboxRow>> read_spool_rows(
    const std::string& zelk_id, const fs::path& dir, const char* sql,
    const std::function<void(sqlite::Stmt&)>& bind) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  const fs::path db_path = spool_db_in(perch_of(zelk_id, dir));
  std::vector<InboxRow> rows;
  bool found = false;
  Status st = sqlite::read_without_changes(
      db_path,
      [&](sqlite::Db& db) {
        rows.clear();
        return select_rows_readonly(db, sql, bind, &rows);
      },
      &found);
  if (!st) return st.error();
  return rows;
}

}  // namespace

namespace {

// Runs a one-row query that yields one integer on the spool, read-only; no
// spool or no table yet gives 0.
Result<std::int64_t> read_one_int(
    const std::string& zelk_id, const fs::path& dir, const char* sql,
    const std::function<void(sqlite::Stmt&)>& bind) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  const fs::path db_path = spool_db_in(perch_of(zelk_id, dir));
  std::int64_t value = 0;
  bool found = false;
  Status st = sqlite::read_without_changes(
      db_path,
      [&](sqlite::Db& db) -> Status {
        value = 0;
        auto present = sqlite::has_table(db, "messages");
        if (!present) return present.error();
        if (!*present) return {};
        auto stmt = db.prepare(sql);
        if (!stmt) return stmt.error();
        bind(*stmt);
        auto row = stmt->step();
        if (!row) return row.error();
        if (*row) value = stmt->column_int64(0);
        return {};
      },
      &found);
  if (!st) return st.error();
  return value;
}

}  // namespace

Result<std::int64_t> read_newest_id(const std::string& zelk_id,
                                    const fs::path& dir) {
  return read_one_int(zelk_id, dir, "SELECT COALESCE(MAX(id), 0) FROM messages",
                      [](sqlite::Stmt&) {});
}

Result<bool> read_waiting_since(const std::string& zelk_id, const fs::path& dir,
                                std::int64_t after_id,
                                const std::string& from_id,
                                const std::string& body) {
  auto n = read_one_int(
      zelk_id, dir,
      "SELECT COUNT(*) FROM messages WHERE id > ?1 AND delivered = 0 AND "
      "from_id = ?2 AND body = ?3",
      [&](sqlite::Stmt& stmt) {
        stmt.bind_int64(1, after_id).bind_text(2, from_id).bind_text(3, body);
      });
  if (!n) return n.error();
  return *n > 0;
}

Result<std::vector<InboxRow>> read_inbox(const std::string& zelk_id,
                                         const fs::path& dir,
                                         std::int64_t now) {
  return read_spool_rows(zelk_id, dir, kInboxSql, [now](sqlite::Stmt& stmt) {
    stmt.bind_int64(1, now);
  });
}

Result<std::vector<InboxRow>> read_history(const std::string& zelk_id,
                                           const fs::path& dir,
                                           std::int64_t now,
                                           const HistoryQuery& query) {
  auto rows =
      read_spool_rows(zelk_id, dir, kHistorySql, [&](sqlite::Stmt& stmt) {
        stmt.bind_int64(1, now)
            .bind_int64(2, query.from ? 1 : 0)
            .bind_text(3, query.from.value_or(""))
            .bind_int64(4, query.since.value_or(INT64_MIN))
            .bind_int64(5, query.limit > 0 ? query.limit : -1);
      });
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

}  // namespace zelk
