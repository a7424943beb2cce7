// Alarms ("pulses"): the per-listener JSON file and the firing of due entries
// into the listener's own spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace zelk {

struct PulseEntry {
  std::string message;
  std::int64_t epoch = 0;
  bool operator==(const PulseEntry&) const = default;
};

// What the alarm file looked like when it was read: write time at full
// resolution, size and identity. Any difference means another write, also
// within one tick of a coarse clock (each write replaces the file).
using AlarmFileState = platform::FileState;

struct PulseCache {
  std::vector<PulseEntry> entries;
  // Absent when the file did not exist or could not be examined.
  std::optional<AlarmFileState> modified;
  // Why a file that is there gave no entries: the read error, "not valid
  // JSON (<where and what>)", "not a JSON array" or too deep a nesting.
  // Absent when it was read and is an array.
  std::optional<std::string> problem;
};

// "Failed to read alarm file <path>: <why>", the one text for an alarm file
// that cannot be used, wherever it is met.
std::string alarm_file_error(const std::filesystem::path& path,
                             const std::string& why);

// pulses/<id>.json
std::filesystem::path pulse_file_path(const std::string& zelk_id);
// Appends {"epoch","message","purpose"} to the listener's file, under the
// file's lock so a concurrent write-back never loses the entry.
void schedule_pulse(const std::string& zelk_id, std::int64_t epoch,
                    const std::string& message);
// The same, reporting why the entry could not be stored (for the command
// line, which must not lose an alarm silently). A file that is there but
// cannot be read or parsed is never replaced: the error names it and why.
// schedule_pulse is this with the result dropped.
Status schedule_pulse_checked(const std::string& zelk_id, std::int64_t epoch,
                              const std::string& message);
// Never fails: a missing/unreadable/invalid file yields no entries (and,
// unless missing, its problem). Reads under the file's lock.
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

// Firing. An alarm counts as fired once its message is in the spool; one
// whose message could not be stored stays pending and is tried again.

// What a listener keeps from one firing pass to the next, so that a failure
// it meets pass after pass is said once (and again only after it cleared).
struct FireMemory {
  bool store_failure_said = false;
  bool write_back_failure_said = false;
  // Due alarms that the last pass could not store.
  std::size_t unstored = 0;
};

struct FireResult {
  std::vector<PulseEntry> remaining;  // not due or not stored, old order
  std::vector<PulseEntry> fired;      // stored, in list order
  std::vector<PulseEntry> unstored;   // due but not stored, in list order
};
// Without memory every failure is said; with it, once.
FireResult fire_due_pulses(const std::vector<PulseEntry>& entries,
                           const std::string& zelk_id,
                           FireMemory* memory = nullptr);
// Fires due entries, then writes the file back and replaces entries with
// what the file holds (unstored alarms included); returns the number fired.
// When that is above zero and written_time is given, *written_time is the
// file's state right after the write-back. Nothing due: nothing changes.
std::size_t drain_due_into_cache(
    std::vector<PulseEntry>& entries, const std::string& zelk_id,
    const std::filesystem::path& path,
    std::optional<AlarmFileState>* written_time = nullptr,
    FireMemory* memory = nullptr);
// Stores the alarm's message in the listener's spool; false when it could
// not (said on standard error, once per run of failures with memory).
bool fire_pulse(const PulseEntry& entry, const std::string& zelk_id,
                FireMemory* memory = nullptr);
// The firing step of drain_due_into_cache, under the file's lock: fires the
// due entries of cached that the file still holds (a cancel may have removed
// some since the caller loaded it), removes those stored from the file, and
// returns what the file holds then with its modification time. When the
// file exists but cannot be read or parsed, nothing fires, nothing is
// written and nullopt comes back (the caller keeps its list). A failed
// write-back is said (once, with memory): the fired alarms are still in the
// file and fire again when it is next read.
struct LockedFire {
  PulseCache rest;
  std::vector<PulseEntry> fired;
  std::vector<PulseEntry> unstored;
};
std::optional<LockedFire> fire_due_in_file(
    const std::filesystem::path& path, const std::vector<PulseEntry>& cached,
    const std::string& zelk_id, FireMemory* memory = nullptr);

// ---- Operator commands -----------------------------------------------------

// An entry with its place in due order (epoch, then file order), from 1.
struct IndexedPulse {
  std::size_t index = 0;
  PulseEntry entry;
};
std::vector<IndexedPulse> pulses_in_due_order(
    const std::vector<PulseEntry>& entries);

// load_pulses that creates nothing: it takes the file's lock only when the
// lock file already exists (no locking writer has been there otherwise).
PulseCache load_pulses_readonly(const std::filesystem::path& path);

// Which pending alarms a cancel removes: indices as pulses_in_due_order
// numbers them, every alarm, or those whose message contains a text.
struct PulseSelector {
  std::vector<std::size_t> indices;
  bool all = false;
  std::optional<std::string> match;
};
struct CancelResult {
  std::vector<IndexedPulse> removed;        // in due order
  std::vector<std::size_t> missing_indices;  // asked for, not there
};
// Under the file's lock, so an alarm scheduled or fired meanwhile is neither
// lost nor brought back: re-reads the file, removes the selected alarms and
// writes the rest back as they stood (other keys kept). Writes nothing when
// nothing matched or the file is missing; a file that cannot be read or
// parsed is an error (alarm_file_error) and stays as it is.
Result<CancelResult> cancel_pulses(const std::filesystem::path& path,
                                   const PulseSelector& which);

}  // namespace zelk
