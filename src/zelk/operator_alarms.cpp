// zelk pulse (schedule and --cancel) and zelk pulses.
#include <charconv>
#include <limits>
#include <sstream>

#include "commands.h"
#include "diag.h"
#include "nestory.h"
#include "new_alarm.h"
#include "operator_text.h"
#include "platform/platform.h"
#include "time_input.h"
#include "timefmt.h"

namespace zelk {

namespace {

// Messages longer than this are cut on a terminal.
constexpr std::size_t kTerminalMessageChars = 60;

// The alarm file's path, found without creating the home or pulses/.
fs::path alarm_file_of(const std::string& id) {
  return find_home_dir() / "pulses" / platform::path_from_utf8(id + ".json");
}

std::string message_column(const std::string& message) {
  if (stdout_is_terminal()) return shortened(message, kTerminalMessageChars);
  return one_line(message);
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
  std::ostringstream out;
  for (const auto& r : result->removed) {
    out << "removed\t" << r.index << '\t' << local_rfc3339(r.entry.epoch)
        << '\t' << message_column(r.entry.message) << '\n';
  }
  // The alarms are gone whether or not the list reached anyone.
  print_out(out.str());
  say("removed " + plural(result->removed.size(), "alarm", "alarms") + " of " +
      request.id);
  return kExitDone;
}

int run_pulses(const std::string& id, bool json) {
  if (!check_id("listener id", id)) return kExitUsage;
  auto ordered =
      pulses_in_due_order(load_pulses_readonly(alarm_file_of(id)).entries);
  const std::int64_t now = now_secs();
  if (json) {
    OrderedJson alarms = OrderedJson::array();
    for (const auto& p : ordered) {
      alarms.push_back({{"index", p.index},
                        {"epoch", p.entry.epoch},
                        {"due", local_rfc3339(p.entry.epoch)},
                        {"in_seconds", seconds_between(now, p.entry.epoch)},
                        {"message", p.entry.message}});
    }
    return print_json({{"id", id}, {"now", now}, {"alarms", std::move(alarms)}})
               ? kExitDone
               : kExitFailed;
  }
  if (ordered.empty()) {
    say("no pending alarms for " + id);
    return kExitDone;
  }
  std::ostringstream out;
  for (const auto& p : ordered) {
    out << p.index << '\t' << local_rfc3339(p.entry.epoch) << '\t'
        << due_text(p.entry.epoch, now) << '\t'
        << message_column(p.entry.message) << '\n';
  }
  return print_out(out.str()) ? kExitDone : kExitFailed;
}

}  // namespace zelk
