// Firing due alarms into the listener's own spool.
#include <algorithm>
#include <string>

#include "common/diag.h"
#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "zelk/events.h"
#include "zelk/new_alarm.h"

namespace zelk {

namespace {

// The message in double quotes with quotes and backslashes escaped, and
// control characters as one_line writes them, for trace lines.
std::string debug_quoted(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "\"" + one_line(quoted) + "\"";
}

std::string debug_entries(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::to_string(entries[i].epoch) + ", " +
           debug_quoted(entries[i].message) + ")";
  }
  out += "]";
  return out;
}

}  // namespace

FireResult fire_due_pulses(const std::vector<PulseEntry>& entries,
                           const std::string& zelk_id, FireMemory* memory) {
  std::int64_t now = now_secs();
  FireResult result;
  result.remaining.reserve(entries.size());
  for (const auto& entry : entries) {
    if (entry.epoch > now) {
      result.remaining.push_back(entry);
    } else if (fire_pulse(entry, zelk_id, memory)) {
      result.fired.push_back(entry);
    } else {
      // Kept, so that it fires once the spool takes it.
      result.remaining.push_back(entry);
      result.unstored.push_back(entry);
    }
  }
  if (memory) memory->unstored = result.unstored.size();
  return result;
}

std::size_t drain_due_into_cache(std::vector<PulseEntry>& entries,
                                 const std::string& zelk_id,
                                 const std::filesystem::path& path,
                                 std::optional<AlarmFileState>* written_time,
                                 FireMemory* memory) {
  if (trace_enabled()) {
    write_stderr("[DRAIN-DEBUG] called with " + std::to_string(entries.size()) +
                 " entries\n");
  }
  if (entries.empty()) {
    if (trace_enabled()) {
      write_stderr("[DRAIN-DEBUG] cache empty, returning early\n");
    }
    return 0;
  }
  std::int64_t now = now_secs();  // firing reads the clock again
  if (trace_enabled()) {
    write_stderr("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) +
                 ", entries: " + debug_entries(entries) + "\n");
  }
  bool any_due =
      std::any_of(entries.begin(), entries.end(),
                  [&](const PulseEntry& e) { return e.epoch <= now; });
  // The file, not our copy, is the truth: it may have gained entries since
  // we loaded them (those must neither be lost nor wait for a reload) or lost
  // some to a cancel (those must not fire).
  std::optional<LockedFire> pass;
  if (any_due) pass = fire_due_in_file(path, entries, zelk_id, memory);
  std::size_t fired = pass ? pass->fired.size() : 0;
  if (trace_enabled()) {
    std::size_t remaining = pass ? pass->rest.entries.size() : entries.size();
    write_stderr("[DRAIN-DEBUG] fired=" + std::to_string(fired) +
                 ", remaining=" + std::to_string(remaining) + "\n");
  }
  if (!pass) return 0;
  entries = std::move(pass->rest.entries);
  if (fired > 0 && written_time) *written_time = pass->rest.modified;
  return fired;
}

bool fire_pulse(const PulseEntry& entry, const std::string& zelk_id,
                FireMemory* memory) {
  std::string fired_text = local_rfc3339(now_secs());
  std::string target_text = local_rfc3339(entry.epoch);
  if (trace_enabled()) {
    write_stderr("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" +
                 target_text + " message=" + one_line(entry.message) + "\n");
  }
  const std::string body =
      timed_pulse_body({target_text, fired_text, entry.message});
  std::filesystem::path dir = nestory_dir();
  std::string failure;
  try {
    Status stored = insert_message(zelk_id, zelk_id, body, dir);
    if (!stored) {
      failure = "[FIRE-ERROR] spool write failed for " + zelk_id + ": " +
                stored.error().message + "\n";
    }
  } catch (...) {
    // Whatever escapes the spool write stays here; the pass goes on. The
    // message may have been stored: a repeat is better than a loss.
    failure = "[FIRE-PANIC] " + zelk_id + ": Any { .. }\n";
  }
  if (failure.empty()) {
    if (trace_enabled()) write_stderr("[FIRE] spooled to " + zelk_id + "\n");
    if (memory) memory->store_failure_said = false;
    return true;
  }
  if (!memory || !memory->store_failure_said) write_stderr(failure);
  if (memory) memory->store_failure_said = true;
  return false;
}

}  // namespace zelk
