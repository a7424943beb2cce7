// The calendar arithmetic behind local_time, for the portable code above
// the seam.
#include "platform/platform-internal.h"
#include "platform/platform.h"

namespace zelk::platform {

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  return detail::days_from_civil(year, month, day);
}

void civil_from_days(std::int64_t days, std::int64_t* year, int* month,
                     int* day) {
  detail::civil_from_days(days, year, month, day);
}

}  // namespace zelk::platform
