// The listing of spool rows that zelk inbox and zelk history share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operator_text.h"
#include "spool.h"

namespace zelk {

// One row of --json: id, from, created_at, age_seconds, size, deferred,
// body (whole).
OrderedJson message_json(const InboxRow& row, std::int64_t now);

// The --json document: {"id", "now", "messages"}.
OrderedJson messages_document(const std::string& id, std::int64_t now,
                              const std::vector<InboxRow>& rows);

// One line per row: row id, sender ("-" for none), when (the caller's
// column), size, "(held) " for a deferred row, and the start of the body.
std::string message_lines(const std::vector<InboxRow>& rows,
                          std::string (*when)(const InboxRow& row,
                                              std::int64_t now),
                          std::int64_t now);

}  // namespace zelk
