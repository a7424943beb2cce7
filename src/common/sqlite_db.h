// A small RAII layer over sqlite3: a connection (Db) and a prepared statement
// (Stmt). Every error carries SQLite's own message text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::sqlite {

// One prepared statement. Bind failures are remembered and reported by the
// next step(), so binds can be chained without checking each one.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind_int64(int index, std::int64_t value);
  Stmt& bind_text(int index, std::string_view value);

  // True when a row is ready, false when the statement has run to the end.
  Result<bool> step();
  // Runs the statement to the end, ignoring any rows.
  Status run();
  // Back to the start with the bindings kept.
  void reset();
  // Back to the start with every parameter NULL and no bind error.
  void clear();

  // SQLITE_INTEGER, SQLITE_TEXT, ... of the current row's column.
  int column_type(int column) const;
  std::int64_t column_int64(int column) const;
  // The bytes as stored, embedded NULs included.
  std::string column_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  void note_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string bind_error_;
};

// A statement borrowed from a connection's cache; cleared (reset, bindings
// dropped) when the lease ends, so it never holds a transaction open.
class StmtLease {
 public:
  explicit StmtLease(Stmt* stmt) : stmt_(stmt) {}
  StmtLease(StmtLease&& other) noexcept;
  StmtLease& operator=(StmtLease&&) = delete;
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;
  ~StmtLease();

  Stmt* operator->() const { return stmt_; }
  Stmt& operator*() const { return *stmt_; }

 private:
  Stmt* stmt_;
};

// Checks that the database at path and its -wal, -shm and -journal
// companions are regular files or missing, before SQLite opens them: SQLite
// would wait forever on a FIFO, and write through a link. The error names
// the file: "<path>: a FIFO, not a regular file".
Status check_database_files(const std::filesystem::path& path);

// An open connection, closed on destruction.
class Db {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
  // SQLITE_OPEN_NOMUTEX.
  static const int kDefaultFlags;

  // The path goes to SQLite as UTF-8 and is never taken as a URI: relative
  // paths get a "./" prefix so a name such as "file:x?mode=ro" stays a file.
  // The files are checked first (check_database_files: a final link is
  // refused); with SQLITE_OPEN_CREATE a missing database is first created
  // empty and private to the user (0600; its companions take its mode).
  static Result<Db> open(const std::filesystem::path& path,
                         int flags = kDefaultFlags);
  // Opens the text as SQLite takes it: a file name, or a "file:" URI when
  // flags include SQLITE_OPEN_URI.
  static Result<Db> open_uri(const std::string& uri, int flags);

  Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs one or more ';'-separated statements (sqlite3_exec).
  Status exec(const char* sql);
  Result<Stmt> prepare(std::string_view sql);
  // Prepared on first use and kept until the connection closes; one lease
  // per statement text at a time.
  Result<StmtLease> prepare_cached(std::string_view sql);
  // Makes a statement that meets a lock wait for it, up to limit in all,
  // then fail with SQLITE_BUSY. Unlike sqlite3_busy_timeout, whose sleeps
  // grow to 100 ms, this polls every millisecond, so a waiter that has
  // waited long does not keep losing the lock to newer ones while writers
  // queue up behind each other's fsyncs.
  Status set_busy_wait(std::chrono::milliseconds limit);
  // PRAGMA journal_mode = WAL, retried until limit passes while it fails
  // with SQLITE_BUSY: converting a file takes an exclusive lock, and SQLite
  // reports that busy at once, bypassing the busy handler.
  Status enable_wal(std::chrono::milliseconds limit);

  // Whether no transaction is open on this connection.
  bool autocommit() const;
  sqlite3* handle() const { return db_; }

 private:
  struct BusyWait;
  static int on_busy(void* wait, int attempt);

  explicit Db(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_;  // read by on_busy; stable across moves
  std::map<std::string, Stmt, std::less<>> cached_;
};

// How long a statement waits for another process's lock before it fails
// with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens a database that many processes write (the registry, a spool): lock
// wait, write-ahead log, synchronous = NORMAL, then schema_sql.
Result<Db> open_shared(const std::filesystem::path& path,
                       const char* schema_sql);
// The same without a schema statement, for a caller that keeps its schema
// with upgrade_schema.
Result<Db> open_shared(const std::filesystem::path& path);

// When current() says the schema lacks something: runs upgrade in one write
// transaction that asks current() again under its lock, so that openers
// racing each other upgrade once. A failure rolls everything back (the next
// open tries again). An up-to-date database is neither locked nor written.
Status upgrade_schema(Db& db, const std::function<Result<bool>()>& current,
                      const std::function<Status()>& upgrade);

// Whether the table has a column of that name.
Result<bool> has_column(Db& db, std::string_view table,
                        std::string_view column);

// Runs op, whose statements must commit on their own (no transaction left
// open), with synchronous = FULL: each commit is synced to disk before op
// goes on, so what op stored survives a power cut once it returns. The
// connection is back at NORMAL afterwards.
Status synced(Db& db, const std::function<Status()>& op);

// The VFS that every connection is opened with (nullptr for SQLite's
// default). Tests put another in its place; nullptr restores the usual one.
const char* file_vfs();
void set_file_vfs_for_testing(const char* name);

// Whether the database holds a table of that name; a file caught between
// its creation and its schema holds none.
Result<bool> has_table(Db& db, std::string_view name);

// The text SQLite uses to open a file at path (see Db::open).
std::string sqlite_filename(const std::filesystem::path& path);

}  // namespace zelk::sqlite
