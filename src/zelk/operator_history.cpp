// zelk history: the messages a listener has printed to its agent, and with
// --follow each one as it is printed.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/nestory.h"
#include "common/print_history.h"
#include "common/timefmt.h"
#include "zelk/commands.h"
#include "zelk/listing.h"
#include "zelk/message_listing.h"
#include "zelk/operator_text.h"

namespace zelk {

namespace {

struct HistoryRequest {
  std::string id;
  std::optional<std::string> from;    // "" for messages without a sender
  std::optional<std::int64_t> since;  // Unix seconds, stored at or after
  std::int64_t limit = 20;            // the newest this many; 0 for all
  bool json = false;
  bool no_legend = false;  // no header line on a terminal either
  bool follow = false;     // then each new one, until interrupted
};

// How often --follow looks at the spool: soon enough to feel live, rare
// enough to cost nothing much.
constexpr std::chrono::milliseconds kFollowInterval{250};

// The listing's row: the print time stands where inbox has the stored one.
InboxRow listed_row(const PrintedRow& row) {
  return {row.seq, row.message.from_id, row.message.body,
          row.message.printed_at, false};
}

OrderedJson printed_json(const PrintedRow& row, std::int64_t now) {
  OrderedJson json = message_json(listed_row(row), now);
  json["created_at"] = row.message.created_at;
  json["age_seconds"] = seconds_between(row.message.created_at, now);
  json["printed_at"] = row.message.printed_at;
  json["direct"] = row.message.spool_row == 0;
  return json;
}

std::string printed_lines(const std::vector<PrintedRow>& rows, std::int64_t now,
                          const ListingStyle& style) {
  std::vector<InboxRow> listed;
  listed.reserve(rows.size());
  for (const auto& r : rows) listed.push_back(listed_row(r));
  // The time printed rather than an age: a history reaches back further
  // than a queue.
  auto printed = [](const InboxRow& r, std::int64_t) {
    return local_rfc3339(r.created_at);
  };
  return message_lines(listed, "PRINTED", printed, now, style);
}

// --follow --json: one compact object a line, as they come.
std::string printed_json_lines(const std::vector<PrintedRow>& rows,
                               std::int64_t now) {
  std::string out;
  for (const auto& r : rows) {
    out += printed_json(r, now).dump(-1, ' ', false,
                                     OrderedJson::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

// Follows the history from where the first listing ended.
class Follower {
 public:
  Follower(const HistoryRequest& request, PrintedQuery query,
           const PrintedHistory& listed, const ListingStyle& style)
      : request_(request), query_(std::move(query)), style_(style) {
    // One header at most, over the first rows shown.
    if (!listed.rows.empty()) style_.legend = false;
    in_table_ = !listed.from_delivered_rows;
    if (in_table_) {
      after_seq_ = listed.last_seq;
    } else if (!listed.rows.empty()) {
      last_old_ = listed.rows.back().seq;
    }
  }

  // Prints the rows printed since the last look; false when standard
  // output is lost. A history that cannot be read now is said once and
  // tried again.
  bool step() {
    auto read = read_from(in_table_ ? after_seq_ : last_old_);
    if (!read) return true;
    if (read->from_delivered_rows) {
      // No history yet: the spool's delivered rows stand in.
      if (in_table_ || read->rows.empty()) return true;
      last_old_ = read->rows.back().seq;
      return print(read->rows);
    }
    if (!in_table_ || read->last_seq < after_seq_) {
      // The history has just come (holding copies of the delivered rows
      // listed from the spool), or was made anew and numbers from 1 again:
      // read it from its start.
      const bool copies = !in_table_;
      read = read_from(0);
      if (!read || read->from_delivered_rows) return true;
      in_table_ = true;
      if (copies) {
        std::erase_if(read->rows, [&](const PrintedRow& r) {
          return r.message.spool_row != 0 && r.message.spool_row <= last_old_;
        });
      }
    }
    after_seq_ = read->last_seq;
    return read->rows.empty() || print(read->rows);
  }

 private:
  std::optional<PrintedHistory> read_from(std::int64_t after) {
    query_.after_seq = after;
    auto read =
        read_printed(request_.id, find_nestory_dir(), now_secs(), query_);
    if (!read) {
      report_.failed("cannot read the history of " + request_.id + ": " +
                     read.error().message);
      return std::nullopt;
    }
    report_.ok();
    return std::move(read).value();
  }

  bool print(const std::vector<PrintedRow>& rows) {
    const std::int64_t now = now_secs();
    const bool ok = print_out(request_.json ? printed_json_lines(rows, now)
                                            : printed_lines(rows, now, style_));
    style_.legend = false;
    return ok;
  }

  const HistoryRequest& request_;
  PrintedQuery query_;
  ListingStyle style_;
  bool in_table_ = true;
  std::int64_t after_seq_ = 0;
  // The last delivered row listed from an earlier version's spool.
  std::int64_t last_old_ = 0;
  ReportOnce report_;
};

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
  PrintedQuery query{request.from, request.since, request.limit, 0};
  const std::int64_t now = now_secs();
  auto read = read_printed(request.id, find_nestory_dir(), now, query);
  if (!read) {
    say("cannot read the history of " + request.id + ": " +
        read.error().message);
    return kExitFailed;
  }
  const auto& rows = read->rows;
  const ListingStyle style = listing_style(!request.no_legend);
  if (!request.follow) {
    if (request.json) {
      OrderedJson messages = OrderedJson::array();
      for (const auto& r : rows) messages.push_back(printed_json(r, now));
      OrderedJson document = {
          {"id", request.id}, {"now", now}, {"messages", std::move(messages)}};
      return print_json(document) ? kExitDone : kExitFailed;
    }
    if (rows.empty()) {
      const bool filtered = request.from || request.since;
      say(filtered ? "no delivered message of " + request.id + " matches"
                   : "no message has been delivered to " + request.id);
      return kExitDone;
    }
    return print_out(printed_lines(rows, now, style)) ? kExitDone : kExitFailed;
  }

  // --follow: what there is, then each new one, until interrupted.
  if (!print_out(request.json ? printed_json_lines(rows, now)
                              : printed_lines(rows, now, style))) {
    return kExitFailed;
  }
  query.limit = 0;
  Follower follower(request, query, *read, style);
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_handler(interrupted);
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + kFollowInterval;
    while (std::chrono::steady_clock::now() < next) {
      if (interrupted->load()) return kExitDone;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (interrupted->load()) return kExitDone;
    if (!follower.step()) return kExitFailed;
  }
}

void add_history_options(CLI::App& cmd, HistoryRequest& request) {
  cmd.add_option("id", request.id, "Listener id")->type_name("ID")->required();
  cmd.add_option("--limit", request.limit,
                 "Show the newest N messages; 0 for all (default 20)")
      ->type_name("N");
  cmd.add_option("--from", request.from,
                 "Only messages from this listener id (\"\" for no sender)")
      ->type_name("ID");
  cmd.add_option("--since", request.since,
                 "Only messages printed at or after this time (Unix seconds)")
      ->type_name("TIME");
  cmd.add_flag("--json", request.json,
               "One JSON document, bodies whole (with --follow, "
               "one object a line)");
  cmd.add_flag("--follow,-f", request.follow,
               "Then print each message as the listener prints it, "
               "until interrupted");
  cmd.add_flag("--no-legend", request.no_legend,
               "Leave out the header line that a terminal shows");
}

}  // namespace

extern const Command kHistoryCommand = {
    .name = "history",
    .summary =
        "List the messages a listener has printed to its agent (read only)",
    // clang-format off
    .page = {
     "List the messages a listener has printed to its agent, in the order\n"
     "printed: number, sender (- for none), local time printed, size and\n"
     "the start of the text. Messages printed on arrival, those that waited\n"
     "in the spool and fired alarms are all there. Without --limit the\n"
     "newest 20 are shown. The listener keeps the newest 1000 messages,\n"
     "fewer when their texts come to more than 64 MiB, in history.db beside\n"
     "its spool, unsynced (a power cut may lose the last ones). With\n"
     "--follow, each message is then printed as the listener prints it,\n"
     "also across its restarts, until Ctrl-C or SIGTERM ends it with status\n"
     "0 (as journalctl -f). Read only: nothing is created or changed.\n",
     "zelk history [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    listed (also when there is nothing or no spool); with --follow,\n"
     "       interrupted\n"
     "  1    the history could not be read, or the list not written\n"
     ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk history reviewer --from author --limit 5\n"
     "  zelk history reviewer --follow\n"},
    // clang-format on
    .add = bind_request<HistoryRequest, add_history_options, run_history>,
};

}  // namespace zelk
