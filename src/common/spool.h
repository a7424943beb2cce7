// The per-listener message spool: <dir>/<id>/spool.db (SQLite, WAL).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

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
                      const std::string& body,
                      const std::filesystem::path& dir);
Result<std::int64_t> count_pending(const std::string& zelk_id,
                                   const std::filesystem::path& dir);
// Each pending row handed out exactly once (see drained_text), oldest first,
// every one marked delivered before they are returned (under the drain lock,
// waiting up to 5000 ms for another drain).
Result<std::vector<std::string>> drain_messages(
    const std::string& zelk_id, const std::filesystem::path& dir);
Result<std::vector<DrainedMessage>> drain_messages_with_meta(
    const std::string& zelk_id, const std::filesystem::path& dir);
Result<std::vector<SpoolRow>> list_undelivered(
    const std::string& zelk_id, const std::filesystem::path& dir);

// The drained text of a row: its body, or "__REPLY_TO__:{from}\n{body}" when
// it has a sender.
std::string drained_text(const SpoolRow& row);

// A drain that counts a row as delivered only once it has been handed out.
// It holds the spool's drain lock (a file beside the database) from
// begin_drain until destruction, so two drains of one spool never hand out
// the same row, but it holds no database lock while rows are handed out:
// senders keep inserting while the reader of the output is slow.
class SpoolDrain final {
 public:
  // Rows marked delivered per transaction by deliver(). A process killed at
  // the worst moment has handed out at most this many rows that a later
  // drain hands out again; it never loses one.
  static constexpr std::size_t kBatch = 32;

  SpoolDrain(SpoolDrain&&) noexcept;
  SpoolDrain& operator=(SpoolDrain&&) noexcept;
  SpoolDrain(const SpoolDrain&) = delete;
  SpoolDrain& operator=(const SpoolDrain&) = delete;
  ~SpoolDrain();

  // The pending rows when the drain began, oldest first.
  const std::vector<SpoolRow>& rows() const { return rows_; }

  // Hands each row to hand_out in order (hand_out must have written and
  // flushed it when it returns) and marks every batch of kBatch rows, and
  // the last one, delivered in one short transaction once they have been
  // handed out. Stops at the first hand-out or mark that fails and returns
  // its error: the rows handed out before a failed hand-out are marked, the
  // failed one and the rest stay pending.
  Status deliver(const std::function<Status(const SpoolRow&)>& hand_out);
  // Marks every row delivered in one transaction, handing none out.
  Status mark_all();

 private:
  friend Result<SpoolDrain> begin_drain(const std::string&,
                                        const std::filesystem::path&,
                                        std::chrono::milliseconds);
  SpoolDrain();
  Status mark(std::size_t end);

  std::string zelk_id_;
  std::filesystem::path dir_;
  std::unique_ptr<platform::FileLock> lock_;
  std::vector<SpoolRow> rows_;
  std::size_t marked_ = 0;  // rows_[0, marked_) are marked delivered
};

// Takes the drain lock, waiting up to lock_wait for another drain of the
// spool to end (an error when it has not), purges expired rows and reads the
// pending ones, marking none.
Result<SpoolDrain> begin_drain(const std::string& zelk_id,
                               const std::filesystem::path& dir,
                               std::chrono::milliseconds lock_wait);

// Tells from the spool's files alone (the database and its write-ahead log:
// identity, size, modification time), without opening the database, whether
// the spool can have changed since the last drain that succeeded. A look at
// files whose last write was too recent is never trusted: a later write
// within the file system's clock tick could leave them looking the same.
class SpoolWatch final {
 public:
  SpoolWatch(const std::string& zelk_id, const std::filesystem::path& dir);

  // False only when the files look as they did just before the last drain
  // noted with drained(), and had been still for a while then. Every true
  // answer is meant to be followed by a drain.
  bool changed();
  // The drain that followed the last changed() succeeded: the look taken
  // then becomes the one to compare with.
  void drained();

 private:
  struct Look {
    std::optional<platform::FileState> db, wal;
    bool operator==(const Look&) const = default;
  };
  Look look() const;

  std::filesystem::path db_path_, wal_path_;
  std::optional<Look> settled_;  // before the last successful drain
  std::optional<Look> taken_;    // by the last changed(), when settled
};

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

// The newest row's id, 0 when there is none (or no spool yet).
Result<std::int64_t> read_newest_id(const std::string& zelk_id,
                                    const std::filesystem::path& dir);
// Whether a row newer than after_id with this sender and body is still
// waiting undelivered.
Result<bool> read_waiting_since(const std::string& zelk_id,
                                const std::filesystem::path& dir,
                                std::int64_t after_id,
                                const std::string& from_id,
                                const std::string& body);

// Which delivered rows read_history returns.
struct HistoryQuery {
  std::optional<std::string> from;   // only this sender ("" for none)
  std::optional<std::int64_t> since;  // created_at at or after
  std::int64_t limit = 0;             // the newest this many; 0 for all
};
// Rows already delivered and not expired at now that match the query,
// oldest first. No spool yet: no rows.
Result<std::vector<InboxRow>> read_history(const std::string& zelk_id,
                                           const std::filesystem::path& dir,
                                           std::int64_t now,
                                           const HistoryQuery& query);

}  // namespace zelk
