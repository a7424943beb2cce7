// Time texts. All work for any int64 epoch and in any time zone.
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

namespace platform {
struct LocalTime;
}

// Whole Unix seconds now (fraction truncated). FatalStop "System clock before
// UNIX epoch" when the clock reads before 1970.
std::int64_t now_secs();
// "%Y-%m-%d %H:%M:%S" local time now, a space, then "PST" (offset -28800),
// "PDT" (-25200) or "PT" (any other offset).
std::string local_timestamp_text();
// "%Y-%m-%dT%H:%M:%S%:z" of the epoch in local time, e.g.
// 2023-11-14T14:13:20-08:00.
std::string local_rfc3339(std::int64_t unix_seconds);
// "%Y-%m-%dT%H:%M:%SZ" of now in UTC.
std::string utc_timestamp_text();

// The formatting behind the texts above, for a given broken-down time. Years
// outside 0..9999 print as their decimal value (at least four digits, '-'
// before negatives); offsets drop their seconds.
std::string format_rfc3339(const platform::LocalTime& t);
std::string format_local_timestamp(const platform::LocalTime& t);
std::string utc_rfc3339(std::int64_t unix_seconds);

}  // namespace zelk
