// The listener's view of its alarm file: the pending alarms as last read,
// reloaded when the file changes, and the firing of those that come due.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/diag.h"
#include "zelk/new_alarm.h"

namespace zelk {

class AlarmWatch {
 public:
  explicit AlarmWatch(std::string id);

  // Loads the file and fires what is already due.
  void start();
  // Reloads the alarms when the file is not as last seen (another process
  // scheduled or cancelled).
  void reload_if_changed();
  // Fires the alarms that are due into the spool; the file's state after
  // the write-back becomes the one last seen, so it is not reloaded. After a
  // pass that could not store an alarm, the next passes wait a little longer
  // each time (up to kMaxRetryGap) while the spool keeps failing.
  void fire_due();
  // Due time of the next pending alarm.
  std::optional<std::int64_t> next_epoch() const;
  // When fire_due next tries alarms that the spool refused; absent while
  // none waits for it.
  std::optional<std::chrono::steady_clock::time_point> retry_at() const {
    return retry_at_;
  }

 private:
  static constexpr std::chrono::seconds kMaxRetryGap{30};

  // Reports a file that gave no alarms because it is broken.
  void check(const PulseCache& loaded);
  // Sets when the next pass may run from how the last one went.
  void pace_retries();

  const std::string id_;
  const std::filesystem::path path_;
  std::vector<PulseEntry> alarms_;
  // Time, size and identity when last seen; absent for no file.
  std::optional<AlarmFileState> last_seen_;
  ReportOnce report_;
  FireMemory memory_;
  // While alarms wait for a spool that fails: the gap before the next try,
  // and when that is.
  std::chrono::seconds retry_gap_{0};
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

}  // namespace zelk
