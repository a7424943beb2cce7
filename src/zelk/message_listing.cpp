#include "message_listing.h"

#include <sstream>

namespace zelk {

namespace {

// The start of a body shown in the listing; --json has it whole.
constexpr std::size_t kBodyStartChars = 50;

}  // namespace

OrderedJson message_json(const InboxRow& row, std::int64_t now) {
  return {{"id", row.id},
          {"from", row.from_id},
          {"created_at", row.created_at},
          {"age_seconds", seconds_between(row.created_at, now)},
          {"size", row.body.size()},
          {"deferred", row.deferred},
          {"body", row.body}};
}

OrderedJson messages_document(const std::string& id, std::int64_t now,
                              const std::vector<InboxRow>& rows) {
  OrderedJson messages = OrderedJson::array();
  for (const auto& r : rows) messages.push_back(message_json(r, now));
  return {{"id", id}, {"now", now}, {"messages", std::move(messages)}};
}

std::string message_lines(const std::vector<InboxRow>& rows,
                          std::string (*when)(const InboxRow& row,
                                              std::int64_t now),
                          std::int64_t now) {
  std::ostringstream out;
  for (const auto& r : rows) {
    out << r.id << '\t' << (r.from_id.empty() ? "-" : one_line(r.from_id))
        << '\t' << when(r, now) << '\t' << r.body.size() << " B\t"
        << (r.deferred ? "(held) " : "") << shortened(r.body, kBodyStartChars)
        << '\n';
  }
  return out.str();
}

}  // namespace zelk
