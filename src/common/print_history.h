// The listener's record of every message it printed to its agent (on
// arrival or out of the spool, fired alarms included): table "printed" of
// <dir>/<id>/history.db, the newest kept within a bound. A file apart from
// the spool, so that writing it neither waits for the spool's senders nor
// looks to the listener like a change of its spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zelk {

// The bound: the newest kHistoryKeepMessages messages, fewer when their
// bodies would come to more than kHistoryKeepBytes (the newest one is kept
// whatever its size).
inline constexpr std::int64_t kHistoryKeepMessages = 1000;
inline constexpr std::int64_t kHistoryKeepBytes = 64LL * 1024 * 1024;

struct PrintedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // stored in the spool, or received
  std::int64_t printed_at = 0;
  std::int64_t spool_row = 0;  // messages.id; 0 when printed on arrival
};

struct HistoryBound {
  std::int64_t messages = kHistoryKeepMessages;
  std::int64_t bytes = kHistoryKeepBytes;
};

// Appends the messages in the order given, in one transaction that is not
// synced (a power cut may lose the last entries, never a message), and drops
// what falls outside the bound. The first one makes the file, holding the
// rows that the spool had already delivered.
Status record_printed(const std::string& zelk_id,
                      const std::filesystem::path& dir,
                      const std::vector<PrintedMessage>& messages,
                      const HistoryBound& bound = {});

struct PrintedRow {
  std::int64_t seq = 0;  // the order printed
  PrintedMessage message;
};

struct PrintedQuery {
  std::optional<std::string> from;    // only this sender ("" for none)
  std::optional<std::int64_t> since;  // printed_at at or after
  std::int64_t limit = 0;             // the newest this many; 0 for all
  std::int64_t after_seq = 0;         // only rows printed after this one
};

struct PrintedHistory {
  std::vector<PrintedRow> rows;  // oldest first
  // No history yet (no listener of this version has printed anything):
  // rows are the spool's delivered messages, seq their row ids.
  bool from_delivered_rows = false;
  // The newest seq in the table, whatever the query matched.
  std::int64_t last_seq = 0;
};

// Read only, as read_history: creates and changes nothing; no spool yet
// gives no rows.
Result<PrintedHistory> read_printed(const std::string& zelk_id,
                                    const std::filesystem::path& dir,
                                    std::int64_t now,
                                    const PrintedQuery& query);

}  // namespace zelk
