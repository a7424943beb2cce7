// zelk inbox: what waits in a listener's spool, read without delivering it.
#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "zelk/commands.h"
#include "zelk/message_listing.h"
#include "zelk/operator_text.h"

namespace zelk {

namespace {

int list_inbox(const std::string& id, bool json, bool legend) {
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

struct InboxRequest {
  std::string id;
  bool json = false;
  bool no_legend = false;
};

void add_inbox_options(CLI::App& cmd, InboxRequest& request) {
  cmd.add_option("id", request.id, "Listener id")->type_name("ID")->required();
  cmd.add_flag("--json", request.json, "One JSON document, bodies whole");
  cmd.add_flag("--no-legend", request.no_legend,
               "Leave out the header line that a terminal shows");
}

int run_inbox(const InboxRequest& request) {
  return list_inbox(request.id, request.json, !request.no_legend);
}

}  // namespace

extern const Command kInboxCommand = {
    .name = "inbox",
    .summary = "List the messages waiting in a listener's spool (read only)",
    // clang-format off
    .page = {
     "List the messages waiting in a listener's spool, oldest first: row,\n"
     "sender (- for none), age, size and the start of the text. Read only:\n"
     "nothing is delivered, created or changed.\n",
     "zelk inbox [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    listed (also when nothing waits or there is no spool)\n"
     "  1    the spool could not be read, or the list not written\n"
     ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk inbox reviewer\n"},
    // clang-format on
    .add = bind_request<InboxRequest, add_inbox_options, run_inbox>,
};

}  // namespace zelk
