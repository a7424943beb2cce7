// zelk pulse (schedule and --cancel) and zelk pulses.
#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include "commands.h"
#include "diag.h"
#include "listing.h"
#include "nestory.h"
#include "new_alarm.h"
#include "operator_text.h"
#include "platform/platform.h"
#include "time_input.h"
#include "timefmt.h"

namespace zelk {

namespace {

// The alarm file's path, found without creating the home or pulses/.
fs::path alarm_file_of(const std::string& id) {
  return find_home_dir() / "pulses" / platform::path_from_utf8(id + ".json");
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

}  // namespace

int run_pulse(const std::string& id, const std::optional<std::string>& at,
              const std::optional<std::string>& in,
              const std::string& message) {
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

int run_pulse_cancel(const CancelRequest& request) {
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

namespace {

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
  for (fs::directory_iterator it(find_home_dir() / "pulses", ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    std::string id = platform::path_to_utf8(path.stem());
    if (validate_listener_id(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

int run_pulses(const PulsesRequest& request) {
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
  return print_out(render_listing(header, rows, listing_style(request.legend)))
             ? done
             : kExitFailed;
}

}  // namespace zelk
