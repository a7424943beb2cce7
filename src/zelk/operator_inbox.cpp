// zelk inbox: what waits in a listener's spool, read without delivering it.
#include "commands.h"
#include "message_listing.h"
#include "nestory.h"
#include "operator_text.h"
#include "spool.h"
#include "timefmt.h"

namespace zelk {

int run_inbox(const std::string& id, bool json, bool legend) {
  if (!check_id("listener id", id)) return kExitUsage;
  const std::int64_t now = now_secs();
  auto rows = read_inbox(id, find_nestory_dir(), now);
  if (!rows) {
    say("cannot read the spool of " + id + ": " + rows.error().message);
    return kExitFailed;
  }
  if (json) {
    return print_json(messages_document(id, now, *rows)) ? kExitDone
                                                         : kExitFailed;
  }
  if (rows->empty()) {
    say("no messages wait for " + id);
    return kExitDone;
  }
  auto age = [](const InboxRow& r, std::int64_t at) {
    return age_text(r.created_at, at);
  };
  return print_out(message_lines(*rows, "AGE", age, now, listing_style(legend)))
             ? kExitDone
             : kExitFailed;
}

}  // namespace zelk
