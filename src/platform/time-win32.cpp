// Local time on Windows.
#include <algorithm>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

// ---- Clock and local time ------------------------------------------------

namespace {

constexpr std::int64_t kUnixToFileTime = 11644473600;  // seconds 1601 -> 1970
// What SYSTEMTIME can hold, a day in from either end so that the local
// time stays representable too.
const std::int64_t kFirstConvertible =
    detail::days_from_civil(1601, 1, 2) * 86400;
const std::int64_t kLastConvertible =
    detail::days_from_civil(30827, 12, 30) * 86400;

// UTC to local time with the rules in force in that year. Systems without
// SystemTimeToTzSpecificLocalTimeEx (wine) get the same from that year's
// time zone information.
bool utc_to_local(const SYSTEMTIME& utc, SYSTEMTIME* local) {
  using ToLocalEx = BOOL(WINAPI*)(const DYNAMIC_TIME_ZONE_INFORMATION*,
                                  const SYSTEMTIME*, LPSYSTEMTIME);
  // Looked up once and kept, null included, so later calls go straight to the same branch.
  static const ToLocalEx to_local_ex = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<ToLocalEx>(
                        reinterpret_cast<void*>(::GetProcAddress(
                            kernel, "SystemTimeToTzSpecificLocalTimeEx")))
                  : nullptr;
  }();
  DYNAMIC_TIME_ZONE_INFORMATION dtz{};
  if (::GetDynamicTimeZoneInformation(&dtz) == TIME_ZONE_ID_INVALID)
    return false;
  if (to_local_ex) return to_local_ex(&dtz, &utc, local) != FALSE;
  // The rules depend on the year, so those of the UTC year are fetched. If that fails, the null
  // zone below means the currently active one.
  TIME_ZONE_INFORMATION tz{};
  if (::GetTimeZoneInformationForYear(utc.wYear, &dtz, &tz))
    return ::SystemTimeToTzSpecificLocalTime(&tz, &utc, local) != FALSE;
  return ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, local) != FALSE;
}

// Needs a time from 1601 on, because an earlier one would wrap in the unsigned cast; local_time
// checks the range first. *offset is written only on success.
bool system_local_time(std::int64_t unix_seconds, SYSTEMTIME* local,
                       std::int32_t* offset) {
  ULARGE_INTEGER u;
  // FILETIME counts 100 ns units from 1601, so Unix time 0 becomes 11644473600 * 10000000.
  u.QuadPart =
      static_cast<ULONGLONG>(unix_seconds + kUnixToFileTime) * 10000000ULL;
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME utc;
  if (!::FileTimeToSystemTime(&ft, &utc) || !utc_to_local(utc, local))
    return false;
  // Reads the local wall clock back as if it were UTC; the difference from the true UTC value is
  // the offset. Local 14:00 for 12:00 UTC gives 7200 seconds.
  FILETIME lft;
  if (!::SystemTimeToFileTime(local, &lft)) return false;
  ULARGE_INTEGER l{};
  l.LowPart = lft.dwLowDateTime;
  l.HighPart = lft.dwHighDateTime;
  *offset = static_cast<std::int32_t>((static_cast<long long>(l.QuadPart) -
                                       static_cast<long long>(u.QuadPart)) /
                                      10000000LL);
  return true;
}

}  // namespace

LocalTime local_time(std::int64_t unix_seconds) {
  SYSTEMTIME st;
  std::int32_t offset = 0;
  if (unix_seconds >= kFirstConvertible && unix_seconds <= kLastConvertible &&
      system_local_time(unix_seconds, &st, &offset)) {
    LocalTime t;
    // SYSTEMTIME holds the full year and months from 1, so the fields need no adjustment.
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.utc_offset_seconds = offset;
    return t;
  }
  // A time in 1500 takes the offset of 2 January 1601, and the calendar fields are then worked out
  // without the system. If no offset can be had, the result is in UTC.
  std::int64_t nearest =
      std::clamp(unix_seconds, kFirstConvertible, kLastConvertible);
  if (!system_local_time(nearest, &st, &offset)) offset = 0;
  return detail::local_time_from_offset(unix_seconds, offset);
}
}  // namespace zelk::platform
