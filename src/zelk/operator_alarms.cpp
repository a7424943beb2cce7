// zelk pulse (schedule and --cancel) and zelk pulses.
#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include "common/diag.h"
#include "common/home_layout.h"
#include "common/nestory.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "zelk/commands.h"
#include "zelk/listing.h"
#include "zelk/new_alarm.h"
#include "zelk/operator_text.h"
#include "zelk/time_input.h"

namespace zelk {

namespace {

struct CancelRequest {
  std::string id;
  std::vector<std::string> indices;  // as typed; checked here
  bool all = false;
  std::optional<std::string> match;
};

struct PulsesRequest {
  std::string id;    // empty with all
  bool all = false;  // every listener of this home, soonest first
  bool json = false;
  bool no_legend = false;  // no header line on a terminal either
};

// The alarm file's path, found without creating the home or pulses/.
fs::path alarm_file_of(const std::string& id) {
  return HomeLayout(find_home_dir()).alarm_file(id);
}

std::optional<std::size_t> parse_index(const std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

// A due time this far back still fires at once: the moment the user meant
// may have passed while the command was typed.
constexpr std::int64_t kPastGraceSecs = 60;

// Whether text is a whole number (optional sign, optional "@") whose value
// is beyond the int64 range.
bool too_large(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() &&
      (digits[0] == '@' || digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::int64_t value = 0;
  return std::from_chars(digits.data(), digits.data() + digits.size(), value)
             .ec == std::errc::result_out_of_range;
}

// The due epoch of --at or --in; says why there is none (a text of neither
// form, a time in the past, or one beyond the clock's range).
std::optional<std::int64_t> due_epoch(const std::optional<std::string>& at,
                                      const std::optional<std::string>& in) {
  const std::int64_t now = now_secs();
  if (in) {
    const std::string& text = *in;
    auto value = parse_duration(text);
    if (!value) {
      say(text.empty() ? std::string("--in needs a duration: ") + kDurationForms
          : too_large(text)
              ? "invalid --in value \"" + text + "\": the number is too large"
              : "invalid --in value \"" + text + "\": expected " +
                    kDurationForms);
      return std::nullopt;
    }
    if (*value < 0) {
      say("refusing an alarm in the past: --in " + text + " is " +
          span_text(*value) + " before now");
      return std::nullopt;
    }
    if (*value > std::numeric_limits<std::int64_t>::max() - now) {
      say("invalid --in value \"" + text + "\": the due time is too far ahead");
      return std::nullopt;
    }
    return now + *value;
  }
  const std::string& text = *at;
  TimeReading reading = parse_time(text, now, machine_offset());
  if (!reading.epoch) {
    say(text.empty() ? std::string("--at needs a time: ") + kTimeForms
        : too_large(text)
            ? "invalid --at value \"" + text + "\": the number is too large"
            : "invalid --at value \"" + text + "\": " + reading.why);
    return std::nullopt;
  }
  const std::int64_t value = *reading.epoch;
  if (seconds_between(value, now) > kPastGraceSecs) {
    say("refusing an alarm in the past: --at " + text + " (" +
        local_rfc3339(value) + ") is " +
        span_text(seconds_between(value, now)) + " before now");
    return std::nullopt;
  }
  return value;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// at and in as typed (exactly one is given); checked here.
int schedule(const std::string& id, const std::optional<std::string>& at,
             const std::optional<std::string>& in, const std::string& message) {
  if (!check_id("listener id", id)) return kExitUsage;
  if (at.has_value() == in.has_value()) {
    say("pulse needs exactly one of --at and --in");
    return kExitUsage;
  }
  if (message.empty()) {
    say("the alarm text must not be empty");
    return kExitUsage;
  }
  auto due = due_epoch(at, in);
  if (!due) return kExitUsage;
  const std::int64_t epoch = *due;
  auto written = schedule_pulse_checked(id, epoch, message);
  if (!written) {
    say("alarm for " + id + " was not stored: " + written.error().message);
    return kExitFailed;
  }
  say("alarm for " + id + " scheduled at " + local_rfc3339(epoch) + " (" +
      std::to_string(epoch) + ")");
  return kExitDone;
}

int cancel(const CancelRequest& request) {
  if (!check_id("listener id", request.id)) return kExitUsage;
  int ways = (request.indices.empty() ? 0 : 1) + (request.all ? 1 : 0) +
             (request.match ? 1 : 0);
  if (ways != 1) {
    say("pulse --cancel needs exactly one of: indices, --all, --match <text>");
    return kExitUsage;
  }
  if (request.match && request.match->empty()) {
    say("--match needs a text (use --all to cancel every alarm)");
    return kExitUsage;
  }
  PulseSelector which;
  which.all = request.all;
  which.match = request.match;
  for (const auto& text : request.indices) {
    auto index = parse_index(text);
    if (!index) {
      say("invalid alarm index \"" + text +
          "\": an index is a whole number from 1, as zelk pulses shows it");
      return kExitUsage;
    }
    which.indices.push_back(*index);
  }

  auto result = cancel_pulses(alarm_file_of(request.id), which);
  if (!result) {
    say("alarms of " + request.id +
        " were not changed: " + result.error().message);
    return kExitFailed;
  }
  for (std::size_t index : result->missing_indices) {
    say("no alarm #" + std::to_string(index) + " for " + request.id);
  }
  if (result->removed.empty()) {
    say("no pending alarm of " + request.id + " matched; nothing removed");
    return kExitFailed;
  }
  std::vector<ListingRow> rows;
  for (const auto& r : result->removed) {
    rows.push_back({"removed", std::to_string(r.index),
                    local_rfc3339(r.entry.epoch), r.entry.message});
  }
  // The alarms are gone whether or not the list reached anyone.
  print_out(render_listing({"ACTION", "INDEX", "DUE", "MESSAGE"}, rows,
                           listing_style(true)));
  say("removed " + plural(result->removed.size(), "alarm", "alarms") + " of " +
      request.id);
  return kExitDone;
}

// One pending alarm of one listener, for the listings.
struct Pending {
  std::string id;
  IndexedPulse alarm;
};

OrderedJson pending_json(const Pending& p, std::int64_t now, bool with_id) {
  OrderedJson j = OrderedJson::object();
  if (with_id) j["id"] = p.id;
  j["index"] = p.alarm.index;
  j["epoch"] = p.alarm.entry.epoch;
  j["due"] = local_rfc3339(p.alarm.entry.epoch);
  j["in_seconds"] = seconds_between(now, p.alarm.entry.epoch);
  j["message"] = p.alarm.entry.message;
  return j;
}

ListingRow pending_row(const Pending& p, std::int64_t now, bool with_id) {
  ListingRow row;
  if (with_id) row.push_back(p.id);
  row.push_back(std::to_string(p.alarm.index));
  row.push_back(local_rfc3339(p.alarm.entry.epoch));
  row.push_back(due_text(p.alarm.entry.epoch, now));
  row.push_back(p.alarm.entry.message);
  return row;
}

// The ids that have an alarm file in this home, in name order.
std::vector<std::string> ids_with_alarm_files() {
  std::vector<std::string> ids;
  std::error_code ec;  // no pulses directory: no alarms
  for (fs::directory_iterator it(HomeLayout(find_home_dir()).pulses(), ec), end;
       !ec && it != end; it.increment(ec)) {
    auto id =
        HomeLayout::alarm_id(platform::path_to_utf8(it->path().filename()));
    if (id && validate_listener_id(*id)) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

int list_pulses(const PulsesRequest& request) {
  std::vector<std::string> ids;
  if (request.all) {
    ids = ids_with_alarm_files();
  } else {
    if (!check_id("listener id", request.id)) return kExitUsage;
    ids.push_back(request.id);
  }
  const std::int64_t now = now_secs();
  std::vector<Pending> pending;
  // A file that cannot be read is said, never listed as no alarms.
  bool unreadable = false;
  for (const auto& id : ids) {
    const fs::path file = alarm_file_of(id);
    PulseCache cache = load_pulses_readonly(file);
    if (cache.problem) {
      say("cannot list the alarms of " + id + ": " +
          alarm_file_error(file, *cache.problem));
      unreadable = true;
      continue;
    }
    for (auto& alarm : pulses_in_due_order(cache.entries)) {
      pending.push_back({id, std::move(alarm)});
    }
  }
  // One listener's: nothing to show. Every listener's: the others'.
  if (unreadable && !request.all) return kExitFailed;
  const int done = unreadable ? kExitFailed : kExitDone;
  // Soonest first across listeners; one listener's keep their due order.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) {
                     return a.alarm.entry.epoch < b.alarm.entry.epoch;
                   });
  if (request.json) {
    OrderedJson alarms = OrderedJson::array();
    for (const auto& p : pending) {
      alarms.push_back(pending_json(p, now, request.all));
    }
    OrderedJson document = OrderedJson::object();
    if (!request.all) document["id"] = request.id;
    document["now"] = now;
    document["alarms"] = std::move(alarms);
    return print_json(document) ? done : kExitFailed;
  }
  if (pending.empty()) {
    if (!unreadable) {
      say(request.all ? "no pending alarms in this home"
                      : "no pending alarms for " + request.id);
    }
    return done;
  }
  std::vector<ListingRow> rows;
  for (const auto& p : pending)
    rows.push_back(pending_row(p, now, request.all));
  ListingRow header{"INDEX", "DUE", "IN", "MESSAGE"};
  if (request.all) header.insert(header.begin(), "ID");
  return print_out(
             render_listing(header, rows, listing_style(!request.no_legend)))
             ? done
             : kExitFailed;
}

struct PulseRequest {
  std::string id;
  std::vector<std::string> words;
  std::optional<std::string> at, in;  // checked by schedule
  bool cancel = false;
  bool all = false;
  std::optional<std::string> match;
};

void add_pulse_options(CLI::App& cmd, PulseRequest& request) {
  cmd.add_option("id", request.id, "Listener id")->type_name("ID")->required();
  cmd.add_option("message", request.words,
                 "The alarm text; with --cancel, the indices that "
                 "zelk pulses shows");
  auto* at_opt =
      cmd.add_option(
             "--at", request.at,
             "Due time: Unix seconds, 2027-01-01T10:00[Z|+01:00] or HH:MM")
          ->option_text("TIME");
  auto* in_opt =
      cmd.add_option("--in", request.in,
                     "Due after this long: 90 (seconds), 90s, 10m, 1h30m, 2d")
          ->option_text("DURATION");
  at_opt->excludes(in_opt);
  auto* cancel_flag =
      cmd.add_flag("--cancel", request.cancel, "Remove pending alarms instead");
  auto* all_flag =
      cmd.add_flag("--all", request.all, "With --cancel: every pending alarm");
  auto* match_opt =
      cmd.add_option("--match", request.match,
                     "With --cancel: alarms whose message contains this");
  all_flag->needs(cancel_flag);
  match_opt->needs(cancel_flag)->option_text("TEXT");
  cancel_flag->excludes(at_opt)->excludes(in_opt);
}

int run_pulse(const PulseRequest& request) {
  if (request.cancel) {
    return cancel({request.id, request.words, request.all, request.match});
  }
  if (request.words.size() != 1) {
    say("pulse needs one alarm text");
    return kExitUsage;
  }
  return schedule(request.id, request.at, request.in, request.words.front());
}

void add_pulses_options(CLI::App& cmd, PulsesRequest& request) {
  auto* id_opt =
      cmd.add_option("id", request.id, "Listener id")->type_name("ID");
  cmd.add_flag("--all", request.all,
               "Every listener's pending alarms in this home, soonest first")
      ->excludes(id_opt);
  cmd.add_flag("--json", request.json, "One JSON document");
  cmd.add_flag("--no-legend", request.no_legend,
               "Leave out the header line that a terminal shows");
}

int run_pulses(const PulsesRequest& request) {
  if (!request.all && request.id.empty()) {
    say("pulses needs a listener id, or --all");
    return kExitUsage;
  }
  return list_pulses(request);
}

}  // namespace

extern const Command kPulseCommand = {
    .name = "pulse",
    .summary = "Schedule an alarm for a listener, or cancel pending ones",
    // clang-format off
    .page = {
     "Schedule an alarm for a listener, or cancel pending ones. At its due\n"
     "second the listener fires the alarm into its own spool and delivers it\n"
     "as an alarm event (while the agent is busy it waits like a message).\n"
     "With --cancel, remove alarms by the indices \"zelk pulses\" shows,\n"
     "all of them, or those whose text contains --match. An alarm file that\n"
     "cannot be read or parsed is never replaced: both change nothing and\n"
     "say which file and what is wrong; repair it or move it away.\n"
     "\n"
     "--in takes whole seconds or units d, h, m, s (90s, 10m, 1h30m, 2d).\n"
     "--at takes Unix seconds (or @seconds), an ISO 8601 date and time\n"
     "(2027-01-01T10:00, seconds optional; local time unless it ends in Z\n"
     "or an offset such as +01:00), or HH:MM, the next time the clock shows\n"
     "it. A local time that a change of the clock skips or repeats is\n"
     "refused: give it with Z or an offset.\n",
     "zelk pulse [OPTIONS] <id> (--at <time> | --in <duration>) <message>\n"
     "zelk pulse --cancel <id> (<index>... | --all | --match <text>)\n",
     "Exit status:\n"
     "  0    scheduled, or at least one alarm removed\n"
     "  1    not stored, no pending alarm matched, or the alarm file\n"
     "       cannot be read (it is left as it is)\n" ZELK_USAGE_STATUS
     ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk pulse reviewer --in 10m \"check the CI run\"\n"
     "  zelk pulse reviewer --at 17:30 \"stand-up\"\n"
     "  zelk pulse --cancel reviewer --match CI\n"},
    // clang-format on
    .text_operand = "an alarm text",
    .add = bind_request<PulseRequest, add_pulse_options, run_pulse>,
};

extern const Command kPulsesCommand = {
    .name = "pulses",
    .summary = "List a listener's pending alarms in due order",
    // clang-format off
    .page = {
     "List a listener's pending alarms in due order: index, due time,\n"
     "how far off it is, and the text. Read only.\n",
     "zelk pulses [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    listed (also when there is none)\n"
     "  1    an alarm file could not be read (with --all the others are\n"
     "       listed), or the list not written\n"
     ZELK_USAGE_STATUS
     ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk pulses reviewer --json\n"},
    // clang-format on
    .add = bind_request<PulsesRequest, add_pulses_options, run_pulses>,
};

}  // namespace zelk
