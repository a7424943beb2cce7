/*
 * Reads durations and points in time from text, yielding seconds or, for a point in time, the
 * reason for a refusal. parse_time tries a whole number, then an ISO date and time, then a clock
 * time; the first reader that recognises the text decides, even when its answer is a refusal. The
 * field readers share a position that moves on as each field is taken. Local times go through
 * local_instants, which tests candidate offsets from the OffsetAt passed in, so parse_time depends
 * on its caller for both the current time and the zone.
 */
#include "zelk/time_input.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/platform.h"

namespace zelk {

const char* const kDurationForms =
    "whole seconds (90) or a number with units d, h, m, s (90s, 10m, 1h30m, "
    "2d)";
const char* const kTimeForms =
    "Unix seconds (1798761600 or @1798761600), an ISO 8601 date and time "
    "(2027-01-01T10:00, local unless it ends in Z or an offset such as "
    "+01:00) or HH:MM (the next time the clock shows it)";

// The offset is what is added to UTC to get local time, 3600 for +01:00. It is asked for per
// instant because it changes when the clock does.
OffsetAt machine_offset() {
  return [](std::int64_t epoch) {
    return platform::local_time(epoch).utc_offset_seconds;
  };
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A signed whole number that fills text; nullopt otherwise.
std::optional<std::int64_t> whole_number(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is taken off here; the check below keeps
  // "+-5" from then passing as -5.
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Leftover characters fail as well as overflow, which is what lets "90s" or "10:30" go on to the
  // other readers.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Exactly `width` digits at text[at]; advances at.
std::optional<int> digits(std::string_view text, std::size_t& at,
                          std::size_t width) {
  // On failure the position stays where it was.
  if (text.size() < at + width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!is_digit(text[at + i])) return std::nullopt;
    value = value * 10 + (text[at + i] - '0');
  }
  at += width;
  return value;
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Indexes the table with m - 1, so m must already be known to lie in 1 to 12.
int days_in_month(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Wall {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The wall time read as if it were UTC.
std::int64_t as_utc(const Wall& w) {
  const std::int64_t seconds =
      std::int64_t{w.hour} * 3600 + std::int64_t{w.minute} * 60 + w.second;
  return platform::days_from_civil(w.year, w.month, w.day) * 86400 + seconds;
}

// "HH:MM[:SS]" at text[at] ("H:MM" too where short_hour); advances at.
std::optional<Wall> clock_part(std::string_view text, std::size_t& at,
                               bool short_hour = false) {
  Wall w;
  // In "9:05" the colon at index 1 marks a one-digit hour; "09:05" takes the usual two.
  const bool one_digit = short_hour && text.size() > at + 1 &&
                         text[at + 1] == ':';
  auto h = digits(text, at, one_digit ? 1 : 2);
  if (!h || at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  auto m = digits(text, at, 2);
  if (!m) return std::nullopt;
  std::optional<int> s = 0;
  if (at < text.size() && text[at] == ':') {
    ++at;
    s = digits(text, at, 2);
    if (!s) return std::nullopt;
  }
  if (*h > 23 || *m > 59 || *s > 59) return std::nullopt;
  w.hour = *h;
  w.minute = *m;
  w.second = *s;
  return w;
}

// The Unix seconds at which the local clock shows w: none when the zone
// skips it, two when it shows it twice.
std::vector<std::int64_t> local_instants(const Wall& w,
                                         const OffsetAt& offset_at) {
  const std::int64_t t = as_utc(w);
  std::vector<std::int64_t> found;
  // A change of the clock lies within a day of the wall time: the offsets a
  // day before and after it are the only candidates.
  for (std::int64_t probe : {t - 86400, t, t + 86400}) {
    const std::int64_t epoch = t - offset_at(probe);
    // A candidate counts only if its own offset leads back to w. Say the clock goes from +01:00 to
    // +02:00 at 01:00 UTC and w is 02:30: offset 3600 gives 01:30 UTC, where 7200 applies, and
    // 7200 gives 00:30 UTC, where 3600 applies, so neither is kept.
    if (offset_at(epoch) != t - epoch) continue;
    // Away from a clock change the probes agree on one epoch; kept more than once, it would make
    // one_instant refuse an ordinary time as ambiguous.
    bool seen = false;
    for (auto e : found) seen |= e == epoch;
    if (!seen) found.push_back(epoch);
  }
  // Earliest first, since next_clock_time takes the first one after now.
  if (found.size() == 2 && found[0] > found[1]) std::swap(found[0], found[1]);
  return found;
}

TimeReading refuse(std::string why) { return {std::nullopt, std::move(why)}; }

TimeReading one_instant(const Wall& w, const OffsetAt& offset_at) {
  auto instants = local_instants(w, offset_at);
  if (instants.size() == 1) return {instants[0], {}};
  if (instants.empty()) {
    return refuse(
        "that local time does not exist (the clock skips it); give it with Z "
        "or an offset such as +01:00");
  }
  return refuse(
      "that local time happens twice (the clock is set back); give it with Z "
      "or an offset such as +01:00");
}

// An ISO 8601 date and time; nullopt when text does not look like one at
// all, a refusal when it does but is not valid.
std::optional<TimeReading> iso_time(std::string_view text,
                                    const OffsetAt& offset_at) {
  std::size_t at = 0;
  auto y = digits(text, at, 4);
  // Until four digits and a dash are seen the text may still be a clock time; from there on every
  // failure is a refusal.
  if (!y || at >= text.size() || text[at] != '-') return std::nullopt;
  ++at;
  const std::string invalid =
      std::string("not a valid date and time; expected ") + kTimeForms;
  auto mo = digits(text, at, 2);
  if (!mo || at >= text.size() || text[at] != '-') return refuse(invalid);
  ++at;
  auto d = digits(text, at, 2);
  if (!d || at >= text.size() ||
      (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) {
    return refuse(invalid);
  }
  ++at;
  auto w = clock_part(text, at);
  // The month is checked before days_in_month uses it as an index.
  if (!w || *mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo)) {
    return refuse(invalid);
  }
  w->year = *y;
  w->month = *mo;
  w->day = *d;
  if (at == text.size()) return one_instant(*w, offset_at);
  const char zone = text[at];
  if ((zone == 'Z' || zone == 'z') && at + 1 == text.size()) {
    return TimeReading{as_utc(*w), {}};
  }
  if (zone != '+' && zone != '-') return refuse(invalid);
  ++at;
  auto oh = digits(text, at, 2);
  std::optional<int> om = 0;
  if (at < text.size()) {
    // The colon is optional and so are the minutes: "+01", "+0100" and "+01:00" are the same
    // offset.
    if (text[at] == ':') ++at;
    om = digits(text, at, 2);
  }
  if (!oh || !om || at != text.size() || *oh > 23 || *om > 59) {
    return refuse(invalid);
  }
  const std::int64_t offset =
      (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60) *
      (zone == '-' ? -1 : 1);
  // 10:00+01:00 is 09:00 UTC, hence the subtraction.
  return TimeReading{as_utc(*w) - offset, {}};
}

// "HH:MM[:SS]" or "H:MM[:SS]": the next time after now that the local clock
// shows it.
std::optional<TimeReading> next_clock_time(std::string_view text,
                                           std::int64_t now,
                                           const OffsetAt& offset_at) {
  std::size_t at = 0;
  auto w = clock_part(text, at, true);
  if (!w || at != text.size()) return std::nullopt;
  // Today's date on the local clock, then the days after it.
  const std::int64_t local_now = now + offset_at(now);
  // Rounds down before 1970 too: -1 gives day -1, where plain division would give 0.
  std::int64_t day = local_now >= 0 ? local_now / 86400
                                    : (local_now - 86399) / 86400;
  for (int i = 0; i < 3; ++i, ++day) {
    platform::civil_from_days(day, &w->year, &w->month, &w->day);
    // A time shown twice is not refused here: if its first instant has passed, the second is still
    // taken.
    for (auto epoch : local_instants(*w, offset_at)) {
      if (epoch > now) return TimeReading{epoch, {}};
    }
  }
  return refuse("that clock time does not come within two days");
}

}  // namespace

// A plain number keeps its sign, so "-5" yields -5; the form with units takes no sign.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  if (auto whole = whole_number(text)) return whole;
  static const struct {
    char unit;
    std::int64_t seconds;
  } kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  std::int64_t total = 0;
  // Units must go from large to small, each at most once: "1h30m" gives 3600 + 1800 = 5400,
  // "30m1h" is refused.
  std::size_t next_unit = 0, at = 0;
  if (text.empty()) return std::nullopt;
  while (at < text.size()) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    // A unit without a number, or a last number without a unit as in "1h30", is refused.
    if (at == start || at == text.size()) return std::nullopt;
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + at, n);
    if (ec != std::errc()) return std::nullopt;
    const char unit =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[at++])));
    std::size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].unit != unit) ++u;
    if (u == std::size(kUnits)) return std::nullopt;  // unknown or reordered
    next_unit = u + 1;
    // Dividing the room left tests for overflow without causing it.
    if (n > (kMax - total) / kUnits[u].seconds) return std::nullopt;
    total += n * kUnits[u].seconds;
  }
  return total;
}

TimeReading parse_time(std::string_view text, std::int64_t now,
                       const OffsetAt& offset_at) {
  // Only the number reader sees the text without its "@", so "@10:00" is refused.
  std::string_view number = text;
  if (!number.empty() && number.front() == '@') number.remove_prefix(1);
  if (auto whole = whole_number(number)) return {whole, {}};
  if (auto iso = iso_time(text, offset_at)) return *iso;
  if (auto clock = next_clock_time(text, now, offset_at)) return *clock;
  return refuse(std::string("expected ") + kTimeForms);
}

}  // namespace zelk
