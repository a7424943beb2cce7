// Due times as people write them: the durations of `zelk pulse --in` and the
// times of `zelk pulse --at`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The local zone's offset from UTC, in seconds, at a Unix second.
using OffsetAt = std::function<std::int32_t(std::int64_t)>;
// The machine's zone (platform::local_time).
OffsetAt machine_offset();

// The forms each option takes, for refusals and help.
extern const char* const kDurationForms;
extern const char* const kTimeForms;

// A duration in seconds: whole seconds with an optional sign ("90", "-5"),
// or numbers with units d, h, m, s, each unit at most once and in that order
// ("90s", "10m", "1h30m", "2d"). nullopt for anything else, and for a
// duration beyond the int64 range.
std::optional<std::int64_t> parse_duration(std::string_view text);

// A point in time, as a Unix second, or why there is none.
struct TimeReading {
  std::optional<std::int64_t> epoch;
  std::string why;  // set when epoch is not, e.g. "expected ..."
};

// Reads Unix seconds ("1798761600", "@1798761600"), an ISO 8601 date and
// time ("2027-01-01T10:00", seconds optional, "T" or one space between;
// local time unless it ends in "Z" or an offset such as "+01:00", "+0100"
// or "+01"), or a clock time "HH:MM[:SS]", the next time after now that the
// local clock shows it (as at(1) reads it). A local time that the zone skips
// or repeats (at a change of the clock) is refused, saying so.
TimeReading parse_time(std::string_view text, std::int64_t now,
                       const OffsetAt& offset_at);

}  // namespace zelk
