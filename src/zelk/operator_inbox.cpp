// zelk inbox: what waits in a listener's spool, read without delivering it.
#include <sstream>

#include "commands.h"
#include "diag.h"
#include "nestory.h"
#include "operator_text.h"
#include "spool.h"
#include "timefmt.h"

namespace zelk {

namespace {

// The start of a body shown in the listing; --json has it whole.
constexpr std::size_t kBodyStartChars = 50;

}  // namespace

int run_inbox(const std::string& id, bool json) {
  if (!check_id("listener id", id)) return kExitUsage;
  const std::int64_t now = now_secs();
  auto rows = read_inbox(id, find_home_dir() / "nestory", now);
  if (!rows) {
    say("cannot read the spool of " + id + ": " + rows.error().message);
    return kExitFailed;
  }
  if (json) {
    OrderedJson messages = OrderedJson::array();
    for (const auto& r : *rows) {
      messages.push_back({{"id", r.id},
                          {"from", r.from_id},
                          {"created_at", r.created_at},
                          {"age_seconds", seconds_between(r.created_at, now)},
                          {"size", r.body.size()},
                          {"deferred", r.deferred},
                          {"body", r.body}});
    }
    return print_json({{"id", id}, {"now", now}, {"messages", std::move(messages)}})
               ? kExitDone
               : kExitFailed;
  }
  if (rows->empty()) {
    say("no messages wait for " + id);
    return kExitDone;
  }
  std::ostringstream out;
  for (const auto& r : *rows) {
    out << r.id << '\t' << (r.from_id.empty() ? "-" : one_line(r.from_id))
        << '\t' << age_text(r.created_at, now) << '\t' << r.body.size()
        << " B\t" << (r.deferred ? "(held) " : "")
        << shortened(r.body, kBodyStartChars) << '\n';
  }
  return print_out(out.str()) ? kExitDone : kExitFailed;
}

}  // namespace zelk
