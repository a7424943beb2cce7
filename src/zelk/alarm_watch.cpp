/*
 * Keeps a listener's pending alarms in memory in step with the alarm file and fires those that are
 * due. start does the first load and firing; afterwards reload_if_changed picks up other
 * processes' writes and fire_due works on the copy in memory. They share last_seen_, which decides
 * whether a reload is needed, and memory_, whose unstored count after a pass sets the pause before
 * the next.
 */
#include "zelk/alarm_watch.h"

#include <algorithm>
#include <utility>

#include "common/nestory.h"

namespace zelk {

namespace {

// The trace lines' form of the file's state: "None", or "Some(...)".
std::string some_or_none(const std::optional<AlarmFileState>& t) {
  if (!t) return "None";
  return "Some(" + std::to_string(t->mtime_ns) + " ns, " +
         std::to_string(t->size) + " bytes, file " +
         std::to_string(t->identity.device) + ":" +
         std::to_string(t->identity.index) + ")";
}

}  // namespace

AlarmWatch::AlarmWatch(std::string id)
    : id_(std::move(id)), path_(pulse_file_path(id_)) {}

void AlarmWatch::start() {
  auto cache = load_pulses(path_);
  check(cache);
  // Stays in use if fire_due_in_file returns nothing; otherwise the entries left after firing
  // replace it.
  alarms_ = cache.entries;
  std::optional<AlarmFileState> written;
  // Fired under the file's lock, so an alarm cancelled since the load stays
  // cancelled.
  if (auto pass = fire_due_in_file(path_, cache.entries, id_, &memory_)) {
    alarms_ = std::move(pass->rest.entries);
    if (!pass->fired.empty()) written = pass->rest.modified;
    pace_retries();
  }
  // The time of our own write-back (read under the file's lock), so a
  // scheduler's later write still counts as a change.
  if (!written) written = platform::file_state(path_);
  last_seen_ = written ? written : cache.modified;
}

void AlarmWatch::reload_if_changed() {
  auto now_seen = platform::file_state(path_);
  // Absent states compare too, so a file that appears or vanishes counts as a change.
  if (now_seen == last_seen_) return;
  if (trace_enabled()) {
    write_stderr("[POLL-DEBUG] mtime changed: " + some_or_none(last_seen_) +
                 " -> " + some_or_none(now_seen) + "\n");
  }
  auto cache = load_pulses(path_);
  if (trace_enabled()) {
    write_stderr("[POLL-DEBUG] loaded " + std::to_string(cache.entries.size()) +
                 " entries from pulse file\n");
  }
  check(cache);
  alarms_ = std::move(cache.entries);
  // now_seen was taken before the load, so as the fallback it can at worst cause one more reload.
  last_seen_ = cache.modified ? cache.modified : now_seen;
}

void AlarmWatch::fire_due() {
  if (retry_at_ && std::chrono::steady_clock::now() < *retry_at_) return;
  if (trace_enabled()) {
    write_stderr("[POLL-DEBUG] calling drain_due_into_cache with " +
                 std::to_string(alarms_.size()) + " entries\n");
  }
  std::optional<AlarmFileState> written;
  // Cleared first, so that pace_retries judges this pass alone.
  memory_.unstored = 0;
  if (drain_due_into_cache(alarms_, id_, path_, &written, &memory_) > 0) {
    last_seen_ = written;
  }
  pace_retries();
}

void AlarmWatch::pace_retries() {
  if (memory_.unstored == 0) {
    retry_gap_ = std::chrono::seconds{0};
    retry_at_.reset();
    return;
  }
  // The gap runs 1, 2, 4, 8, 16 and then 30 seconds, as 32 is over the cap. The inner max is what
  // lifts it off zero.
  retry_gap_ = std::min<std::chrono::seconds>(
      std::max<std::chrono::seconds>(retry_gap_ * 2, std::chrono::seconds{1}),
      kMaxRetryGap);
  retry_at_ = std::chrono::steady_clock::now() + retry_gap_;
}

std::optional<std::int64_t> AlarmWatch::next_epoch() const {
  return next_pulse_epoch(alarms_);
}

void AlarmWatch::check(const PulseCache& loaded) {
  if (!loaded.entries.empty()) return report_.ok();
  if (loaded.problem) {
    report_.failed(alarm_file_error(path_, *loaded.problem));
  } else {
    report_.ok();
  }
}

}  // namespace zelk
