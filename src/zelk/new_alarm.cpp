// The alarm store: one JSON array per listener, replaced whole on each write.
#include "zelk/new_alarm.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/diag.h"
#include "common/home_layout.h"
#include "common/nestory.h"
#include "common/timefmt.h"
#include "platform/platform.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Deeper nesting than an alarm file ever needs. The JSON writer recurses per
// level, so carrying such a value over could exhaust the stack; a file that
// nests deeper is treated as unparsable.
constexpr int kMaxJsonDepth = 128;

bool nests_deeper_than(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The parser's account of a syntax error: where, and what it met, without
// its prefix and without the bytes it last read (which may be any bytes).
std::string syntax_error_text(const std::string& what) {
  std::string text = what;
  if (auto end = text.find("] ");
      text.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  if (text.rfind("parse error at ", 0) == 0) text.erase(0, 15);
  if (auto last = text.find("; last read:"); last != std::string::npos) {
    text.erase(last);
  }
  return text;
}

// Strict JSON: no byte-order mark (the parser would skip one silently),
// valid UTF-8 (the parser checks it), bounded nesting. The error says what
// makes the text unusable.
Result<Json> parse_json_checked(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    return Error{"not valid JSON (it begins with a byte-order mark)"};
  }
  if (nests_deeper_than(text, kMaxJsonDepth)) {
    return Error{"nested deeper than " + std::to_string(kMaxJsonDepth) +
                 " levels"};
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error{"not valid JSON (" + syntax_error_text(e.what()) + ")"};
  }
}

std::optional<Json> parse_json(const std::string& text) {
  auto parsed = parse_json_checked(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The file's layout: two-space indent, UTF-8 as is. Throws on text that is
// not valid UTF-8.
std::string dump_layout(const Json& value) { return value.dump(2); }

std::optional<PulseEntry> entry_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto epoch = element.find("epoch");
  if (epoch == element.end() || !epoch->is_number_integer()) {
    return std::nullopt;
  }
  PulseEntry entry;
  if (epoch->is_number_unsigned()) {
    auto value = epoch->get<std::uint64_t>();
    if (value >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    entry.epoch = static_cast<std::int64_t>(value);
  } else {
    entry.epoch = epoch->get<std::int64_t>();
  }
  auto message = element.find("message");
  if (message == element.end() || !message->is_string()) return std::nullopt;
  entry.message = message->get<std::string>();
  return entry;
}

fs::path lock_path_for(const fs::path& alarm_file) {
  return alarm_lock_of(alarm_file);
}

// Serialises read-modify-write cycles on one alarm file across processes and
// threads; readers take it too, since on Windows an open reader makes a
// concurrent replacement fail. Null when the lock cannot be had; the caller
// then goes on unlocked, since the store never reports failures.
std::unique_ptr<platform::FileLock> lock_alarm_file(const fs::path& path) {
  std::string err;
  return platform::lock_file(lock_path_for(path), &err);
}

fs::path temp_path_for(const fs::path& path) {
  std::string name = "new_alarm.json.tmp";
  if (path.has_filename()) {
    if (auto strict = platform::path_to_utf8_strict(path.filename())) {
      name = *strict + ".tmp";
    }
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / platform::path_from_utf8(name);
}

// Removes one occurrence of each of gone from entries.
void remove_each_once(std::vector<PulseEntry>& entries,
                      const std::vector<PulseEntry>& gone) {
  for (const auto& g : gone) {
    auto it = std::find(entries.begin(), entries.end(), g);
    if (it != entries.end()) entries.erase(it);
  }
}

// The valid entries of a JSON array, in order.
std::vector<PulseEntry> entries_of(const Json& list) {
  std::vector<PulseEntry> entries;
  for (const auto& element : list) {
    if (auto entry = entry_from_json(element)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

// The file's JSON array (empty for a missing file), or why it cannot be
// used: the read error, or what is wrong with its text. Nothing may replace
// such a file, since the alarms in it would be lost.
Result<Json> read_alarm_array(const fs::path& path) {
  if (!path_exists(path)) return Json::array();
  auto text = read_file(path);
  if (!text) return text.error();
  auto parsed = parse_json_checked(*text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error{"not a JSON array"};
  return std::move(*parsed);
}

Error unreadable(const fs::path& path, const Error& why) {
  return Error{alarm_file_error(path, why.message)};
}

PulseCache load_unlocked(const fs::path& path) {
  PulseCache cache;
  if (!path_exists(path)) return cache;
  // The time is read before the content, so a write landing in between
  // shows up as a change at the next check.
  cache.modified = platform::file_state(path);
  auto list = read_alarm_array(path);
  if (!list) {
    cache.problem = list.error().message;
    return cache;
  }
  cache.entries = entries_of(*list);
  return cache;
}

}  // namespace

std::string alarm_file_error(const fs::path& path, const std::string& why) {
  return "Failed to read alarm file " + display_path(path) + ": " + why;
}

std::vector<PulseEntry> parse_pulses(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  return entries_of(*parsed);
}

fs::path pulse_file_path(const std::string& zelk_id) {
  require_valid_listener_id(zelk_id);
  return alarm_file_in(pulses_dir(), zelk_id);
}

void schedule_pulse(const std::string& zelk_id, std::int64_t epoch,
                    const std::string& message) {
  // The store reports no failures; the command line uses the checked form.
  (void)schedule_pulse_checked(zelk_id, epoch, message);
}

Status schedule_pulse_checked(const std::string& zelk_id, std::int64_t epoch,
                              const std::string& message) {
  fs::path path = pulse_file_path(zelk_id);
  fs::path temp = temp_path_for(path);
  auto lock = lock_alarm_file(path);

  // Whatever the file holds is carried over as it stands, however shaped;
  // a file that cannot be read is left alone and nothing is stored.
  auto read = read_alarm_array(path);
  if (!read) return unreadable(path, read.error());
  Json list = std::move(*read);
  Json entry = Json::object();
  entry["epoch"] = epoch;
  entry["message"] = message;
  entry["purpose"] = message;
  list.push_back(std::move(entry));

  std::string text;
  try {
    text = dump_layout(list);
  } catch (const Json::exception& e) {
    return Error{std::string("Failed to serialise alarms: ") + e.what()};
  }
  return replace_file(path, temp, text);
}

PulseCache load_pulses(const fs::path& path) {
  if (!path_exists(path)) return {};
  auto lock = lock_alarm_file(path);
  return load_unlocked(path);
}

std::string serialize_pulses(const std::vector<PulseEntry>& entries) {
  if (entries.empty()) return "[]";
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json element = Json::object();
    element["epoch"] = entry.epoch;
    element["message"] = entry.message;
    list.push_back(std::move(element));
  }
  try {
    return dump_layout(list);
  } catch (const Json::exception&) {
    return "[]";
  }
}

void save_pulses(const fs::path& path, const std::vector<PulseEntry>& entries) {
  auto lock = lock_alarm_file(path);
  // Reports no failures: a replacement that fails leaves the old file whole.
  (void)replace_file(path, temp_path_for(path), serialize_pulses(entries));
}

std::optional<LockedFire> fire_due_in_file(
    const fs::path& path, const std::vector<PulseEntry>& cached,
    const std::string& zelk_id, FireMemory* memory) {
  auto lock = lock_alarm_file(path);
  LockedFire out;
  // A file that cannot be read is neither fired from nor written back.
  auto list = read_alarm_array(path);
  if (!list) return std::nullopt;
  out.rest.entries = entries_of(*list);
  // Only what both the caller and the file hold may fire: an entry the file
  // lost was cancelled, and must not fire once the cancel has returned.
  std::vector<PulseEntry> unmatched = out.rest.entries;
  std::vector<PulseEntry> candidates;
  for (const auto& entry : cached) {
    auto it = std::find(unmatched.begin(), unmatched.end(), entry);
    if (it == unmatched.end()) continue;
    unmatched.erase(it);
    candidates.push_back(entry);
  }
  FireResult pass = fire_due_pulses(candidates, zelk_id, memory);
  out.fired = std::move(pass.fired);
  out.unstored = std::move(pass.unstored);
  if (!out.fired.empty()) {
    remove_each_once(out.rest.entries, out.fired);
    Status written = replace_file(path, temp_path_for(path),
                                  serialize_pulses(out.rest.entries));
    if (written) {
      if (memory) memory->write_back_failure_said = false;
    } else if (!memory || !memory->write_back_failure_said) {
      print_warning("Failed to write back alarm file " + display_path(path) +
                    "; the alarms that fired are still in it and may fire "
                    "again: " +
                    written.error().message);
      if (memory) memory->write_back_failure_said = true;
    }
  }
  out.rest.modified = platform::file_state(path);
  return out;
}

std::vector<IndexedPulse> pulses_in_due_order(
    const std::vector<PulseEntry>& entries) {
  std::vector<IndexedPulse> ordered;
  ordered.reserve(entries.size());
  for (const auto& entry : entries) ordered.push_back({0, entry});
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const IndexedPulse& a, const IndexedPulse& b) {
                     return a.entry.epoch < b.entry.epoch;
                   });
  for (std::size_t i = 0; i < ordered.size(); ++i) ordered[i].index = i + 1;
  return ordered;
}

PulseCache load_pulses_readonly(const fs::path& path) {
  if (!path_exists(path)) return {};
  std::unique_ptr<platform::FileLock> lock;
  if (path_exists(lock_path_for(path))) lock = lock_alarm_file(path);
  return load_unlocked(path);
}

Result<CancelResult> cancel_pulses(const fs::path& path,
                                   const PulseSelector& which) {
  CancelResult result;
  result.missing_indices = which.indices;
  if (!path_exists(path)) return result;
  auto lock = lock_alarm_file(path);
  auto parsed = read_alarm_array(path);
  if (!parsed) return unreadable(path, parsed.error());

  // Alarms with their element's place in the file, numbered in due order.
  std::vector<PulseEntry> entries;
  std::vector<std::size_t> element_of;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    if (auto entry = entry_from_json((*parsed)[i])) {
      entries.push_back(std::move(*entry));
      element_of.push_back(i);
    }
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return entries[a].epoch < entries[b].epoch;
                   });

  std::vector<bool> drop(parsed->size(), false);
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const std::size_t index = rank + 1;
    const PulseEntry& entry = entries[order[rank]];
    bool chosen = which.all ||
                  (which.match &&
                   entry.message.find(*which.match) != std::string::npos) ||
                  std::find(which.indices.begin(), which.indices.end(),
                            index) != which.indices.end();
    if (!chosen) continue;
    drop[element_of[order[rank]]] = true;
    result.removed.push_back({index, entry});
  }
  result.missing_indices.clear();
  for (std::size_t index : which.indices) {
    if (index == 0 || index > entries.size()) {
      result.missing_indices.push_back(index);
    }
  }
  if (result.removed.empty()) return result;

  Json kept = Json::array();
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    if (!drop[i]) kept.push_back(std::move((*parsed)[i]));
  }
  std::string out;
  try {
    out = dump_layout(kept);
  } catch (const Json::exception& e) {
    return Error{std::string("Failed to serialise alarms: ") + e.what()};
  }
  if (Status st = replace_file(path, temp_path_for(path), out); !st) {
    return st.error();
  }
  return result;
}

std::optional<std::int64_t> next_pulse_epoch(
    const std::vector<PulseEntry>& entries) {
  std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const auto& entry : entries) {
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

}  // namespace zelk
