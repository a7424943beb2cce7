/*
 * Writes printed messages to a per-listener SQLite table and reads them back, taking the spool's
 * delivered rows instead while that table does not exist. A write runs as one immediate
 * transaction: make and fill the table if it is missing, find the running byte sum, insert, then
 * drop what is out of bounds. That order matters, since the sum must include the copied spool rows
 * and both deletes measure from the newest row just inserted. A read changes nothing, so it can
 * meet a missing file or table and then answers from read_history.
 */
#include "common/print_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <set>
#include <utility>

#include "common/connection_cache.h"
#include "common/home_layout.h"
#include "common/nestory.h"
#include "common/readonly_db.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "platform/platform.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;

// The body comes last: a long one spills into overflow pages, which the
// bound's and the listing's other columns then never touch. bytes_before
// is the sum of size over every earlier row, so the byte bound is one
// indexed range.
constexpr const char* kPrintedTableSql =
    "CREATE TABLE printed (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  printed_at INTEGER NOT NULL,\n"
    "  from_id TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  spool_row INTEGER,\n"
    "  size INTEGER NOT NULL,\n"
    "  bytes_before INTEGER NOT NULL,\n"
    "  body TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX printed_bytes ON printed(bytes_before)";

constexpr const char* kHasTableSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'printed'";
// Gives the bytes_before of the next row. Deleting old rows leaves the later sums as they are, so
// these go on growing, and the byte bound relies on their differences alone.
constexpr const char* kLastSql =
    "SELECT bytes_before + size FROM printed ORDER BY seq DESC LIMIT 1";
constexpr const char* kAppendSql =
    "INSERT INTO printed (printed_at, from_id, created_at, spool_row, size, "
    "bytes_before, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kDropByCountSql = "DELETE FROM printed WHERE seq <= ?1";
constexpr const char* kDropByBytesSql =
    "DELETE FROM printed WHERE bytes_before < ?1 AND seq < ?2";

// The newest rows first; read_printed turns them round. ?2 = 0 takes every
// sender.
constexpr const char* kReadSql =
    "SELECT seq, printed_at, from_id, created_at, spool_row, body "
    "FROM printed WHERE seq > ?1 AND seq <= ?6 AND (?2 = 0 OR from_id = ?3) "
    "AND printed_at >= ?4 ORDER BY seq DESC LIMIT ?5";
constexpr const char* kMaxSql = "SELECT MAX(seq) FROM printed";

// Runs body between BEGIN and COMMIT and returns the first error met. A failed COMMIT is rolled
// back too, so the connection is not left inside a transaction for its next user.
Status in_transaction(sqlite::Db& db, const std::function<Status()>& body) {
  // IMMEDIATE takes the write lock before body reads anything. With a plain BEGIN another writer
  // could commit between append's reading of the last sum and its insert, and two rows would get
  // the same bytes_before.
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return st;
  Status st = body();
  if (st) st = db.exec("COMMIT");
  if (!st) (void)db.exec("ROLLBACK");  // may already be rolled back
  return st;
}

fs::path history_db_path(const std::string& zelk_id, const fs::path& dir) {
  return perch_in(dir, zelk_id).history();
}

Result<sqlite::Db> open_history(const std::string& zelk_id,
                                const fs::path& dir) {
  std::string err;
  // SQLite creates a missing database file but not a missing directory, so the perch has to exist
  // before the open.
  const fs::path perch = perch_in(dir, zelk_id).dir();
  if (!platform::create_private_directories(perch, &err)) return Error{err};
  // Its own synchronous setting, whatever the shared default: a history
  // write is never synced.
  return sqlite::open_shared(history_db_path(zelk_id, dir),
                             "PRAGMA synchronous = NORMAL");
}

// Inserts messages in order, with bytes as the bytes_before of the first one. bytes is a by-value
// copy, so the caller has to work out the new total itself. An error midway leaves earlier rows
// inserted, and the caller's transaction undoes them.
Status insert_rows(sqlite::Db& db, const std::vector<PrintedMessage>& messages,
                   std::int64_t bytes) {
  auto lease = db.prepare_cached(kAppendSql);
  if (!lease) return lease.error();
  sqlite::Stmt& insert = **lease;
  for (const auto& m : messages) {
    const auto size = static_cast<std::int64_t>(m.body.size());
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before the binds on each round.
    insert.reset();
    insert.bind_int64(1, m.printed_at)
        .bind_text(2, m.from_id)
        .bind_int64(3, m.created_at)
        .bind_int64(5, size)
        .bind_int64(6, bytes)
        .bind_text(7, m.body);
    // NULL for a message printed on arrival.
    if (m.spool_row != 0) {
      insert.bind_int64(4, m.spool_row);
    } else {
      // Cannot fail for a parameter the statement has.
      (void)sqlite3_bind_null(insert.handle(), 4);
    }
    if (auto st = insert.run(); !st) return st;
    bytes += size;
  }
  return {};
}

// Makes the table, with the rows that the spool has already delivered (a
// spool of an earlier version, or one whose first history write failed)
// other than those about to be appended.
Status create_table(sqlite::Db& db, const std::string& zelk_id,
                    const fs::path& dir,
                    const std::vector<PrintedMessage>& appending) {
  if (auto st = db.exec(kPrintedTableSql); !st) return st;
  // A message being appended may already count as delivered in the spool, and copying it as well
  // would list it twice. With delivered rows 1 to 5 and row 5 in appending, rows 1 to 4 are copied
  // and append then adds 5.
  std::set<std::int64_t> skip;
  for (const auto& m : appending) {
    if (m.spool_row != 0) skip.insert(m.spool_row);
  }
  auto delivered =
      read_history(zelk_id, dir, now_secs(),
                   {std::nullopt, std::nullopt, kHistoryKeepMessages});
  // Without the spool's rows the history still starts.
  if (!delivered) return {};
  std::vector<PrintedMessage> copies;
  for (auto& r : *delivered) {
    if (skip.count(r.id)) continue;
    // created_at is used for printed_at as well. The copies go in before the new messages and so
    // get the lower seq values.
    copies.push_back({std::move(r.from_id), std::move(r.body), r.created_at,
                      r.created_at, r.id});
  }
  return insert_rows(db, copies, 0);
}

// Body of the write transaction. It needs at least one message, which record_printed ensures:
// otherwise the last rowid below would not belong to this call.
Status append(sqlite::Db& db, const std::string& zelk_id, const fs::path& dir,
              const std::vector<PrintedMessage>& messages,
              const HistoryBound& bound) {
  bool present = false;
  {
    auto look = db.prepare_cached(kHasTableSql);
    if (!look) return look.error();
    auto row = (*look)->step();
    if (!row) return row.error();
    present = *row;
  }
  if (!present) {
    if (auto st = create_table(db, zelk_id, dir, messages); !st) return st;
  }
  std::int64_t bytes = 0;
  {
    auto last = db.prepare_cached(kLastSql);
    if (!last) return last.error();
    // No row means an empty table, as after create_table found nothing to copy; the sum then
    // starts at 0.
    auto row = (*last)->step();
    if (!row) return row.error();
    if (*row) bytes = (*last)->column_int64(0);
  }
  if (auto st = insert_rows(db, messages, bytes); !st) return st;
  // Brings bytes to the end of the newest row, from which the byte bound is measured.
  for (const auto& m : messages)
    bytes += static_cast<std::int64_t>(m.body.size());
  const std::int64_t seq = sqlite3_last_insert_rowid(db.handle());
  // With seq 1005 and a bound of 1000 messages this deletes seq 5 and below and leaves 6 to 1005.
  // While seq is still within the bound, the limit is 0 or less and matches no row.
  auto by_count = db.prepare_cached(kDropByCountSql);
  if (!by_count) return by_count.error();
  if (auto st = (*by_count)->bind_int64(1, seq - bound.messages).run(); !st) {
    return st;
  }
  // A row stays when it and all later ones fit the bound together. For sizes 60, 50 and 40,
  // bytes_before is 0, 60 and 110 and the total 150; a bound of 100 gives a limit of 50, so the
  // first row goes and 90 bytes stay. The seq condition spares the newest row even when it alone
  // exceeds the bound.
  auto by_bytes = db.prepare_cached(kDropByBytesSql);
  if (!by_bytes) return by_bytes.error();
  return (*by_bytes)
      ->bind_int64(1, bytes - bound.bytes)
      .bind_int64(2, seq)
      .run();
}

}  // namespace

Status record_printed(const std::string& zelk_id, const fs::path& dir,
                      const std::vector<PrintedMessage>& messages,
                      const HistoryBound& bound) {
  // Leaves before a connection is opened, so an empty call does not create the file.
  if (messages.empty()) return {};
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid;
  return sqlite::with_connection(
      history_db_path(zelk_id, dir), [&] { return open_history(zelk_id, dir); },
      [&](sqlite::Db& db) {
        return in_transaction(
            db, [&] { return append(db, zelk_id, dir, messages, bound); });
      });
}

Result<PrintedHistory> read_printed(const std::string& zelk_id,
                                    const fs::path& dir, std::int64_t now,
                                    const PrintedQuery& query) {
  if (auto valid = validate_listener_id(zelk_id); !valid) return valid.error();
  PrintedHistory history;
  bool found = false;
  Status st = sqlite::read_without_changes(
      history_db_path(zelk_id, dir),
      [&](sqlite::Db& db) -> Status {
        // Starting from empty rows keeps a repeated run of this function from doubling them.
        history.rows.clear();
        auto present = sqlite::has_table(db, "printed");
        if (!present) return present.error();
        history.from_delivered_rows = !*present;
        if (!*present) return {};
        // The rows up to the newest one now, whatever commits meanwhile.
        auto max = db.prepare(kMaxSql);
        if (!max) return max.error();
        // MAX over an empty table still yields one row, holding NULL, which column_int64 reads as
        // 0.
        auto got = max->step();
        if (!got) return got.error();
        history.last_seq = *got ? max->column_int64(0) : 0;
        auto stmt = db.prepare(kReadSql);
        if (!stmt) return stmt.error();
        // Absent filters become values that let everything through: a flag of 0 for the sender,
        // the smallest integer for since, and -1 for the limit, which SQLite takes as no limit.
        stmt->bind_int64(1, query.after_seq)
            .bind_int64(2, query.from ? 1 : 0)
            .bind_text(3, query.from.value_or(""))
            .bind_int64(4, query.since.value_or(INT64_MIN))
            .bind_int64(5, query.limit > 0 ? query.limit : -1)
            .bind_int64(6, history.last_seq);
        for (;;) {
          auto more = stmt->step();
          if (!more) return more.error();
          if (!*more) return {};
          PrintedRow row;
          row.seq = stmt->column_int64(0);
          row.message.printed_at = stmt->column_int64(1);
          row.message.from_id = stmt->column_text(2);
          row.message.created_at = stmt->column_int64(3);
          row.message.spool_row = stmt->column_int64(4);  // NULL reads 0
          row.message.body = stmt->column_text(5);
          history.rows.push_back(std::move(row));
        }
      },
      &found);
  if (!st) return st.error();
  // Without a file the function above had no table to look for, so the flag is set here. last_seq
  // stays 0 on this path.
  if (!found) history.from_delivered_rows = true;
  if (history.from_delivered_rows) {
    // Within the bound that the first write keeps of them.
    HistoryQuery old{query.from, query.since,
                     query.limit > 0
                         ? std::min(query.limit, kHistoryKeepMessages)
                         : kHistoryKeepMessages};
    auto rows = read_history(zelk_id, dir, now, old);
    if (!rows) return rows.error();
    for (auto& r : *rows) {
      // The spool query has no such filter, so it is applied to its result, with the spool's row
      // id in the role of seq.
      if (r.id <= query.after_seq) continue;
      history.rows.push_back({r.id,
                              {std::move(r.from_id), std::move(r.body),
                               r.created_at, r.created_at, r.id}});
    }
    return history;
  }
  // LIMIT had to count from the newest row, so the rows arrived newest first. The spool's rows
  // returned above keep the order read_history gave them.
  std::reverse(history.rows.begin(), history.rows.end());
  return history;
}

}  // namespace zelk
