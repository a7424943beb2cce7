// The listing of spool rows that zelk inbox and zelk history share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/spool.h"
#include "zelk/listing.h"
#include "zelk/operator_text.h"

namespace zelk {

// One row of --json: id, from, created_at, age_seconds, size, deferred,
// body (whole).
OrderedJson message_json(const InboxRow& row, std::int64_t now);

// The --json document: {"id", "now", "messages"}.
OrderedJson messages_document(const std::string& id, std::int64_t now,
                              const std::vector<InboxRow>& rows);

// The listing of rows: the spool's row id, sender ("-" for none), when (the
// caller's column, headed when_header), size, and "(held) " for a deferred
// row before the body.
std::string message_lines(const std::vector<InboxRow>& rows,
                          const char* when_header,
                          std::string (*when)(const InboxRow& row,
                                              std::int64_t now),
                          std::int64_t now, const ListingStyle& style);

}  // namespace zelk
