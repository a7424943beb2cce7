// Portable helpers shared by the two sides of the platform seam. Included
// only by src/platform (and its tests).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace zelk::platform::detail {

// Fills *err, when the caller asked for the text.
inline void set_err(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up, for poll() and its kin.
inline int ms_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A ProcessWatch that can only ask process_alive, every 20 ms.
class PollingProcessWatch final : public ProcessWatch {
 public:
  explicit PollingProcessWatch(std::uint32_t pid) : pid_(pid) {}
  bool wait_for_end(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_alive(pid_)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          std::chrono::milliseconds(20), deadline - now));
    }
    return true;
  }

 private:
  std::uint32_t pid_;
};

// Behind install_interrupt_callback, which calls it once: starts the
// thread and the handlers that run callback; false when they could not be.
bool start_interrupt_handling(std::function<void()> callback);

// file_name_problem's rules for each side, for both builds to test.
std::optional<std::string> posix_file_name_problem(std::string_view name);
std::optional<std::string> win32_file_name_problem(std::string_view name);

// Behind environment_generation: set_env and unset_env count each change
// once it is made.
void environment_changed();

// a * scale + b, held at the int64 range instead of overflowing (file
// times centuries ahead).
inline std::int64_t scaled_saturating(std::int64_t a, std::int64_t scale,
                                      std::int64_t b) {
  std::int64_t product = 0, sum = 0;
  const bool negative = (a < 0) != (scale < 0);
  if (__builtin_mul_overflow(a, scale, &product)) {
    return negative ? INT64_MIN : INT64_MAX;
  }
  if (__builtin_add_overflow(product, b, &sum))
    return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

// Whether a file identity taken at verified_ns may be reused for a name whose
// size and times (write_ns among them) read the same now as then, instead of
// opening the file again. A file that replaced the name while keeping size,
// creation and write time was written within one tick of the write clock
// (about 16 ms on NTFS, 2 s on FAT) of the first, or had its times set on
// purpose; the creation time alone is no proof either, since Windows carries
// it over to a file that takes a just-removed name (tunnelling). So the
// identity counts only when it was taken at least settle after the write
// time: every file written since then has a later write time. A write time
// in the future (clock set back) never counts as settled.
inline bool identity_settled(std::int64_t write_ns, std::int64_t verified_ns,
                             std::int64_t settle_ns) {
  std::int64_t limit = 0;
  if (__builtin_sub_overflow(verified_ns, settle_ns, &limit)) return false;
  return write_ns <= limit;
}

// Identities that file_state took, by the name it polled, so that a file
// that keeps still is not opened again. Look is what a poll by name gives
// (size and times). A process polls a few names; the list is emptied should
// it ever grow beyond max_names. Thread-safe.
template <class Name, class Look>
class KnownIdentities {
 public:
  explicit KnownIdentities(std::size_t max_names, std::int64_t settle_ns)
      : max_names_(max_names), settle_ns_(settle_ns) {}

  // The identity taken for name when the name still looks as it did then and
  // the identity is settled for write_ns (the look's write time).
  std::optional<FileIdentity> settled(const Name& name, const Look& look,
                                      std::int64_t write_ns) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& k : known_) {
      if (k.name != name) continue;
      if (k.look == look &&
          identity_settled(write_ns, k.verified_ns, settle_ns_)) {
        return k.identity;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Records an identity taken together with look; verified_ns is the system
  // clock before the name was looked at.
  void remember(const Name& name, const Look& look,
                const FileIdentity& identity, std::int64_t verified_ns) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& k : known_) {
      if (k.name == name) {
        k = {name, look, identity, verified_ns};
        return;
      }
    }
    if (known_.size() >= max_names_) known_.clear();
    known_.push_back({name, look, identity, verified_ns});
  }

 private:
  struct Known {
    Name name;
    Look look;
    FileIdentity identity;
    std::int64_t verified_ns;
  };
  const std::size_t max_names_;
  const std::int64_t settle_ns_;
  mutable std::mutex mu_;
  std::vector<Known> known_;
};

// ENABLE_VIRTUAL_TERMINAL_PROCESSING in a Windows console's output mode:
// only then does the console interpret ANSI escape sequences.
inline constexpr std::uint32_t kConsoleInterpretsEscapes = 0x0004;

// Whether colour codes go into what is written to a stream: never when the
// user asked for none; always to a pipe or a file; to a console only when
// its mode (console_mode) says that it interprets them.
inline bool colour_fits(bool is_console, std::uint32_t console_mode,
                        bool no_color) {
  if (no_color) return false;
  return !is_console || (console_mode & kConsoleInterpretsEscapes) != 0;
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days). Exact for every int64 day count that a Unix second
// can produce, so no intermediate here can overflow.
inline void civil_from_days(std::int64_t days, std::int64_t* year, int* month,
                            int* day) {
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;  // [0, 146096]
  std::int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  std::int64_t mp = (5 * doy + 2) / 153;  // [0, 11]
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (small years only).
inline std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = m > 2 ? m - 3 : m + 9;
  std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Broken-down local time of unix_seconds + offset, computed without the
// system and without overflow for any int64 second.
inline LocalTime local_time_from_offset(std::int64_t unix_seconds,
                                        std::int32_t offset) {
  std::int64_t days = floor_div(unix_seconds, 86400);
  // The remainder directly: days * 86400 itself can overflow near INT64_MIN.
  std::int64_t secs = unix_seconds % 86400;
  if (secs < 0) secs += 86400;
  secs += offset;  // |secs| < 2 days
  std::int64_t carry = floor_div(secs, 86400);
  days += carry;
  secs -= carry * 86400;
  LocalTime t;
  civil_from_days(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  t.utc_offset_seconds = offset;
  return t;
}

// The console events that reach the control handler on Windows.
enum class ConsoleEvent { kCtrlC, kCtrlBreak, kClose, kLogoff, kShutdown };
struct ConsoleEventAction {
  bool interrupt = false;  // run the interrupt callback
  // How long the system lets the process run after the event, when it ends
  // it whatever the handler says.
  std::optional<std::chrono::milliseconds> forced_end;
};
// For close, logoff and shutdown the system ends the process as soon as
// the handler returns, and after about 5 s at the latest. A process in
// session 0 (started by a service) gets a logoff for every user's sign-out,
// none of them its own.
inline ConsoleEventAction console_event_action(ConsoleEvent event,
                                               bool in_session_zero) {
  constexpr std::chrono::milliseconds kSystemGrace{5000};
  switch (event) {
    case ConsoleEvent::kCtrlC:
    case ConsoleEvent::kCtrlBreak: return {true, std::nullopt};
    case ConsoleEvent::kLogoff:
      if (in_session_zero) return {false, std::nullopt};
      return {true, kSystemGrace};
    case ConsoleEvent::kClose:
    case ConsoleEvent::kShutdown: return {true, kSystemGrace};
  }
  return {true, std::nullopt};
}

// What before_forced_end gives: the deadline, or, when the process is to
// be ended at forced_end, no later than kEndingReserve before it.
inline std::chrono::steady_clock::time_point wait_limit(
    std::chrono::steady_clock::time_point deadline,
    std::optional<std::chrono::steady_clock::time_point> forced_end) {
  if (!forced_end) return deadline;
  return std::min(deadline, *forced_end - kEndingReserve);
}

}  // namespace zelk::platform::detail
