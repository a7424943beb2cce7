#include "common/timefmt.h"

#include <chrono>

#include "common/fatal.h"
#include "platform/platform.h"

namespace zelk {

namespace {

std::string padded(std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return digits;
}

std::string year_text(std::int64_t year) {
  if (year >= 0) return padded(year, 4);
  // The magnitude of any year a 64-bit epoch reaches fits comfortably.
  return "-" + padded(-year, 4);
}

// "YYYY-MM-DD<sep>HH:MM:SS".
std::string date_time_text(std::int64_t year, int month, int day, int hour,
                           int minute, int second, char separator) {
  std::string text = year_text(year);
  text += '-';
  text += padded(month, 2);
  text += '-';
  text += padded(day, 2);
  text += separator;
  text += padded(hour, 2);
  text += ':';
  text += padded(minute, 2);
  text += ':';
  text += padded(second, 2);
  return text;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    fatal_stop("System clock before UNIX epoch",
               "the clock reads before 1970-01-01T00:00:00Z");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string format_local_timestamp(const platform::LocalTime& t) {
  const char* label = "PT";
  if (t.utc_offset_seconds == -28800) {
    label = "PST";
  } else if (t.utc_offset_seconds == -25200) {
    label = "PDT";
  }
  return date_time_text(t.year, t.month, t.day, t.hour, t.minute, t.second,
                        ' ') +
         " " + label;
}

std::string format_rfc3339(const platform::LocalTime& t) {
  std::int64_t offset = t.utc_offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  std::int64_t magnitude = offset < 0 ? -offset : offset;
  std::string text =
      date_time_text(t.year, t.month, t.day, t.hour, t.minute, t.second, 'T');
  text += sign;
  text += padded(magnitude / 3600, 2);
  text += ':';
  text += padded(magnitude / 60 % 60, 2);
  return text;
}

std::string local_timestamp_text() {
  return format_local_timestamp(platform::local_time(now_secs()));
}

std::string local_rfc3339(std::int64_t unix_seconds) {
  return format_rfc3339(platform::local_time(unix_seconds));
}

std::string utc_rfc3339(std::int64_t unix_seconds) {
  // Civil date from a day count (proleptic Gregorian), valid for every int64.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs_of_day = unix_seconds % 86400;
  if (secs_of_day < 0) {
    secs_of_day += 86400;
    --days;
  }
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return date_time_text(year, month, day, static_cast<int>(secs_of_day / 3600),
                        static_cast<int>(secs_of_day / 60 % 60),
                        static_cast<int>(secs_of_day % 60), 'T') +
         "Z";
}

std::string utc_timestamp_text() { return utc_rfc3339(now_secs()); }

}  // namespace zelk
