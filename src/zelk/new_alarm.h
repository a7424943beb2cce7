// Alarms ("pulses"): the per-listener JSON file and the firing of due entries
// into the listener's own spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace zelk {

struct PulseEntry {
  std::string message;
  std::int64_t epoch = 0;
  bool operator==(const PulseEntry&) const = default;
};

struct PulseCache {
  std::vector<PulseEntry> entries;
  std::optional<std::filesystem::file_time_type> modified;
};

// pulses/<id>.json
std::filesystem::path pulse_file_path(const std::string& zelk_id);
// Appends {"epoch","message","purpose"} to the listener's file, under the
// file's lock so a concurrent write-back never loses the entry.
void schedule_pulse(const std::string& zelk_id, std::int64_t epoch,
                    const std::string& message);
// The same, reporting why the entry could not be stored (for the command
// line, which must not lose an alarm silently). schedule_pulse is this with
// the result dropped.
Status schedule_pulse_checked(const std::string& zelk_id, std::int64_t epoch,
                              const std::string& message);
// Never fails: a missing/unreadable/invalid file yields no entries. Reads
// under the file's lock.
PulseCache load_pulses(const std::filesystem::path& path);
// The entries of an alarm file's text: elements that are not a valid entry
// are skipped; text that is not a strict JSON array yields none.
std::vector<PulseEntry> parse_pulses(const std::string& text);
// Replaces the file with the entries ("[]" when empty), under the lock.
void save_pulses(const std::filesystem::path& path,
                 const std::vector<PulseEntry>& entries);
// Smallest epoch strictly after now_secs(), if any.
std::optional<std::int64_t> next_pulse_epoch(
    const std::vector<PulseEntry>& entries);

// Serialisation in the file's two-space layout ("[]" for no elements).
std::string serialize_pulses(const std::vector<PulseEntry>& entries);

// Removes fired entries from the file on disk and returns what it now holds.
// Under the file's lock: re-reads the file, removes one occurrence of each
// fired entry (entries appended since the caller loaded it stay), writes the
// rest back, and reads the file's modification time before unlocking (so the
// caller can tell its own write from a later one). The caller's cache becomes
// the returned entries.
PulseCache remove_fired_pulses(const std::filesystem::path& path,
                               const std::vector<PulseEntry>& fired);

// Firing.
struct FireResult {
  std::vector<PulseEntry> remaining;  // not due, old order
  std::vector<PulseEntry> fired;      // fired, in list order
  std::size_t count = 0;              // == fired.size()
};
FireResult fire_due_pulses(const std::vector<PulseEntry>& entries,
                           const std::string& zelk_id);
// Fires due entries, then writes the file back (remove_fired_pulses) and
// replaces entries with what the file holds; returns the number fired. When
// that is above zero and written_time is given, *written_time is the file's
// modification time right after the write-back. Nothing due: nothing changes.
std::size_t drain_due_into_cache(
    std::vector<PulseEntry>& entries, const std::string& zelk_id,
    const std::filesystem::path& path,
    std::optional<std::filesystem::file_time_type>* written_time = nullptr);
void fire_pulse(const PulseEntry& entry, const std::string& zelk_id);

}  // namespace zelk
