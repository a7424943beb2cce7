#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace zelk::sqlite {

namespace {

Error sqlite_error(sqlite3* db, int rc) {
  return Error{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

std::atomic<const char*> vfs_for_testing{nullptr};

}  // namespace

// ---- Stmt ------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) {
    bind_error_ = sqlite_error(db_, rc).message;
  }
}

Stmt& Stmt::bind_int64(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: the caller's buffer need not outlive the statement.
  note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Result<bool> Stmt::step() {
  if (!bind_error_.empty()) return Error{bind_error_};
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

Status Stmt::run() {
  for (;;) {
    auto more = step();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

void Stmt::clear() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
}

StmtLease::StmtLease(StmtLease&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

StmtLease::~StmtLease() {
  if (stmt_) stmt_->clear();
}

int Stmt::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::int64_t Stmt::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::column_text(int column) const {
  // Text first, then its length: the documented order for a stable size.
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text || size <= 0) return {};
  return std::string(text, static_cast<std::size_t>(size));
}

// ---- Db --------------------------------------------------------------------

const int Db::kDefaultFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                              SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::string sqlite_filename(const std::filesystem::path& path) {
  // A long path in the form the system opens beyond 260 characters.
  std::filesystem::path opened = platform::long_path(path);
  if (opened != path) return platform::path_to_utf8(opened);
  // Only a plainly relative name could be read as a URI or a special name.
  // Windows calls \drav and D:drav relative too, yet a "./" before them
  // would move them below the current directory.
  if (!path.has_root_name() && !path.has_root_directory()) {
    return "./" + platform::path_to_utf8(path);
  }
  return platform::path_to_utf8(path);
}

const char* file_vfs() {
  if (const char* name = vfs_for_testing.load()) return name;
  // The default Windows VFS stops at 260 characters; its long-path twin
  // takes what the system takes.
  return platform::kWin32FileSystem ? "win32-longpath" : nullptr;
}

void set_file_vfs_for_testing(const char* name) { vfs_for_testing = name; }

Status check_database_files(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path file = path;
    file += suffix;
    auto kind = platform::entry_kind(file);
    if (kind == platform::EntryKind::missing ||
        kind == platform::EntryKind::regular) {
      continue;
    }
    file.make_preferred();
    return Error{platform::path_to_utf8(file) + ": " +
                 platform::not_regular_text(kind)};
  }
  return {};
}

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  if (Status st = check_database_files(path); !st) return st.error();
  if (flags & SQLITE_OPEN_CREATE) {
    // Where this fails, SQLite fails too, and says so in its own words.
    std::string ignored;
    (void)platform::create_file_if_missing(path, &ignored);
  }
  // Not SQLITE_OPEN_NOFOLLOW: it refuses a link anywhere in the path, and a
  // home may well lie below one. The final name was checked above.
  return open_uri(sqlite_filename(path), flags);
}

Result<Db> Db::open_uri(const std::string& uri, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, file_vfs());
  Db db(raw);  // closes a half-opened handle on every path
  if (rc != SQLITE_OK) return sqlite_error(raw, rc);
  // Extended codes keep SQLITE_BUSY_SNAPSHOT and friends distinguishable.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

struct Db::BusyWait {
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point since;
};

Db::Db() = default;
Db::Db(sqlite3* db) : db_(db) {}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      cached_(std::move(other.cached_)) {
  other.cached_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
    cached_ = std::move(other.cached_);
    other.cached_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // sqlite3_close_v2 defers the close until stray statements are finalized.
  cached_.clear();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Status Db::exec(const char* sql) {
  if (!db_) return Error{sqlite3_errstr(SQLITE_MISUSE)};
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return error;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (!db_) return Error{sqlite3_errstr(SQLITE_MISUSE)};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()),
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_, rc);
  }
  return Stmt(stmt, db_);
}

Result<StmtLease> Db::prepare_cached(std::string_view sql) {
  auto it = cached_.find(sql);
  if (it == cached_.end()) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.error();
    it = cached_.emplace(std::string(sql), std::move(*stmt)).first;
  }
  return StmtLease(&it->second);
}

Status Db::set_busy_wait(std::chrono::milliseconds limit) {
  if (!db_) return Error{sqlite3_errstr(SQLITE_MISUSE)};
  auto wait = std::make_unique<BusyWait>();
  wait->limit = limit;
  int rc = sqlite3_busy_handler(db_, &Db::on_busy, wait.get());
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  busy_ = std::move(wait);
  return {};
}

int Db::on_busy(void* arg, int attempt) {
  auto* wait = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) {
    wait->since = now;
  } else if (now >= platform::before_forced_end(wait->since + wait->limit)) {
    // Give up: the statement fails with SQLITE_BUSY. Also before the system
    // ends the process, so that the listener's ending still runs.
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

Status Db::enable_wal(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Status st = exec("PRAGMA journal_mode = WAL");
    if (st || (sqlite3_errcode(db_) & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return st;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<Db> open_shared(const std::filesystem::path& path,
                       const char* schema_sql) {
  auto db = open_shared(path);
  if (!db) return db.error();
  if (auto st = db->exec(schema_sql); !st) return st.error();
  return db;
}

Result<Db> open_shared(const std::filesystem::path& path) {
  auto db = Db::open(path);
  if (!db) return db.error();
  // The lock wait comes first: switching a fresh file to WAL and creating
  // the schema must wait for concurrent openers, not fail with SQLITE_BUSY.
  if (auto st = db->set_busy_wait(kBusyTimeout); !st) return st.error();
  if (auto st = db->enable_wal(kBusyTimeout); !st) return st.error();
  // In WAL mode a commit then needs no fsync (the log is synced at each
  // checkpoint): a crash of the process loses nothing, only a power loss may
  // drop the last commits. Locks are held for microseconds instead of a disk
  // flush, so a busy database does not turn into "database is locked".
  // Commits that must survive a power cut go through synced().
  // A connection left at FULL is only slower.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  return db;
}

Status upgrade_schema(Db& db, const std::function<Result<bool>()>& current,
                      const std::function<Status()>& upgrade) {
  auto up_to_date = current();
  if (!up_to_date) return up_to_date.error();
  if (*up_to_date) return {};
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return st;
  // Another opener may have upgraded it since the look above.
  up_to_date = current();
  Status st;
  if (!up_to_date) st = up_to_date.error();
  if (st && !*up_to_date) st = upgrade();
  if (st) st = db.exec("COMMIT");
  if (!st) (void)db.exec("ROLLBACK");  // may already be rolled back
  return st;
}

Result<bool> has_column(Db& db, std::string_view table,
                        std::string_view column) {
  auto stmt = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) return stmt.error();
  return stmt->bind_text(1, table).bind_text(2, column).step();
}

Status synced(Db& db, const std::function<Status()>& op) {
  // SQLite applies this PRAGMA while preparing it, not when it runs, so it
  // goes through exec each time: a cached statement would not set it again.
  if (auto st = db.exec("PRAGMA synchronous = FULL"); !st) return st;
  Status st = op();
  // Left at FULL, the connection would only cost more, never lose anything.
  (void)db.exec("PRAGMA synchronous = NORMAL");
  return st;
}

Result<bool> has_table(Db& db, std::string_view name) {
  auto stmt = db.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return stmt.error();
  return stmt->bind_text(1, name).step();
}

bool Db::autocommit() const {
  return db_ == nullptr || sqlite3_get_autocommit(db_) != 0;
}

}  // namespace zelk::sqlite
