// The per-listener message spool: <dir>/<id>/spool.db (SQLite, WAL).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace zelk {

// SQLite's message text, or the file system's for directory creation.
using SpoolError = Error;

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

struct DrainedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

// The exact table statement.
extern const char* const kMessagesTableSql;

Status insert_message(const std::string& zelk_id, const std::string& from_id,
                      const std::string& body, const std::filesystem::path& dir);
Result<std::int64_t> count_pending(const std::string& zelk_id,
                                   const std::filesystem::path& dir);
// Each pending row handed out exactly once ("__REPLY_TO__:{from}\n{body}"
// when it has a sender), oldest first; SELECT and UPDATEs in one transaction.
Result<std::vector<std::string>> drain_messages(
    const std::string& zelk_id, const std::filesystem::path& dir);
Result<std::vector<DrainedMessage>> drain_messages_with_meta(
    const std::string& zelk_id, const std::filesystem::path& dir);
Result<std::vector<SpoolRow>> list_undelivered(
    const std::string& zelk_id, const std::filesystem::path& dir);

// Where connections may outlive a call (platform::open_files_can_be_deleted),
// each spool keeps one open connection per process. Tests turn that off to
// run both ways; turning it off closes the cached connections.
void set_spool_connection_cache_for_testing(bool enabled);

// ---- Read-only queries (operator commands) ---------------------------------
// These open the spool read-only (see readonly_db.h): they create no file,
// change no row and never mark anything delivered.

struct InboxRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool deferred = false;
};
// Rows not yet delivered and not expired at now, oldest first, deferred rows
// included. No spool yet: no rows.
Result<std::vector<InboxRow>> read_inbox(const std::string& zelk_id,
                                         const std::filesystem::path& dir,
                                         std::int64_t now);

}  // namespace zelk
