// zelk history: the messages a listener's spool has already delivered.
#include "commands.h"
#include "message_listing.h"
#include "nestory.h"
#include "operator_text.h"
#include "spool.h"
#include "timefmt.h"

namespace zelk {

int run_history(const HistoryRequest& request) {
  if (!check_id("listener id", request.id)) return kExitUsage;
  if (request.from && !request.from->empty() &&
      !check_id("sender id", *request.from)) {
    return kExitUsage;
  }
  if (request.limit < 0) {
    say("--limit takes a count from 0 (0 for every message)");
    return kExitUsage;
  }
  HistoryQuery query{request.from, request.since, request.limit};
  const std::int64_t now = now_secs();
  auto rows = read_history(request.id, find_nestory_dir(), now, query);
  if (!rows) {
    say("cannot read the spool of " + request.id + ": " + rows.error().message);
    return kExitFailed;
  }
  if (request.json) {
    return print_json(messages_document(request.id, now, *rows)) ? kExitDone
                                                                 : kExitFailed;
  }
  if (rows->empty()) {
    const bool filtered = request.from || request.since;
    say(filtered ? "no delivered message of " + request.id + " matches"
                 : "no message has been delivered to " + request.id);
    return kExitDone;
  }
  // Stored time rather than age: a history reaches back further than a
  // queue.
  auto stored = [](const InboxRow& r, std::int64_t) {
    return local_rfc3339(r.created_at);
  };
  return print_out(message_lines(*rows, "STORED", stored, now,
                                 listing_style(request.legend)))
             ? kExitDone
             : kExitFailed;
}

}  // namespace zelk
