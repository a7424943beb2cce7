// Time texts. All work for any int64 epoch and in any time zone.
#pragma once

#include <cstdint>
#include <string>

namespace zelk {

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

}  // namespace zelk
