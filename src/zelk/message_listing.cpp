#include "zelk/message_listing.h"

namespace zelk {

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
                          const char* when_header,
                          std::string (*when)(const InboxRow& row,
                                              std::int64_t now),
                          std::int64_t now, const ListingStyle& style) {
  std::vector<ListingRow> lines;
  for (const auto& r : rows) {
    lines.push_back({std::to_string(r.id), r.from_id.empty() ? "-" : r.from_id,
                     when(r, now), std::to_string(r.body.size()) + " B",
                     (r.deferred ? "(held) " : "") + r.body});
  }
  return render_listing({"ROW", "FROM", when_header, "SIZE", "MESSAGE"}, lines,
                        style);
}

}  // namespace zelk
