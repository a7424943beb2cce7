// Local time on POSIX.
#include <time.h>

#include <algorithm>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

using namespace posix;

// ---- Clock and local time ------------------------------------------------

namespace {
// Well inside what localtime_r can represent (tm_year is an int).
constexpr std::int64_t kLocaltimeLimit = std::int64_t{1} << 55;

// Fails when time_t is too narrow for the value, as a 32-bit one is for 2^31, instead of
// converting a wrapped time.
bool system_local_time(std::int64_t unix_seconds, struct tm* out) {
  time_t t = static_cast<time_t>(unix_seconds);
  if (static_cast<std::int64_t>(t) != unix_seconds) return false;
  return ::localtime_r(&t, out) != nullptr;
}
}  // namespace

LocalTime local_time(std::int64_t unix_seconds) {
  struct tm tm {};
  if (unix_seconds >= -kLocaltimeLimit && unix_seconds <= kLocaltimeLimit &&
      system_local_time(unix_seconds, &tm)) {
    LocalTime t;
    // struct tm counts years from 1900 and months from 0: December 2024 arrives as 124 and 11.
    t.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.utc_offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
    return t;
  }
  // Times the system cannot convert borrow the offset in force at the nearest limit. If that
  // conversion fails too, the offset stays 0 and the result is in UTC.
  std::int64_t nearest =
      std::clamp(unix_seconds, -kLocaltimeLimit, kLocaltimeLimit);
  std::int32_t offset = 0;
  if (system_local_time(nearest, &tm))
    offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return detail::local_time_from_offset(unix_seconds, offset);
}
}  // namespace zelk::platform
