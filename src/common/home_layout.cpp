/*
 * Joins fixed names and ids onto a base directory, so each path is computed afresh from the stored
 * root and the objects hold no other state. A home leads to its nestory and pulses directories,
 * and an id below those to a perch or an alarm file. Two functions go the other way and classify a
 * bare file name.
 */
#include "common/home_layout.h"

#include <cstddef>

#include "platform/platform.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlarmSuffix = ".json";

// Names are UTF-8 and are converted explicitly, because a path built from a narrow string on
// Windows would be read in the active code page.
fs::path named(const fs::path& dir, const std::string& name) {
  return dir / platform::path_from_utf8(name);
}

// marker_spec finds a row by its enumerator.
constexpr bool rows_in_enum_order() {
  std::size_t i = 0;
  for (const auto& spec : kMarkerTable) {
    if (static_cast<std::size_t>(spec.marker) != i++) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "kMarkerTable: row i is enumerator i");

}  // namespace

const MarkerSpec& marker_spec(Marker marker) {
  // Indexes without a bounds check, relying on the row order asserted above.
  return kMarkerTable[static_cast<std::size_t>(marker)];
}

PerchLayout::PerchLayout(fs::path dir) : dir_(std::move(dir)) {}

fs::path PerchLayout::marker(Marker marker) const {
  return named(dir_, marker_spec(marker).file);
}
fs::path PerchLayout::inbox() const { return named(dir_, "inbox"); }
fs::path PerchLayout::info_json() const { return named(dir_, "info.json"); }
fs::path PerchLayout::status_line() const { return named(dir_, "status"); }
fs::path PerchLayout::listener_lock() const {
  return named(dir_, "listener.lock");
}
fs::path PerchLayout::spool() const { return named(dir_, "spool.db"); }
// SQLite derives this name and the -shm one from the database's, so all three must change
// together.
fs::path PerchLayout::spool_wal() const { return named(dir_, "spool.db-wal"); }
fs::path PerchLayout::spool_shm() const { return named(dir_, "spool.db-shm"); }
fs::path PerchLayout::drain_lock() const {
  return named(dir_, "spool.drain.lock");
}
fs::path PerchLayout::history() const { return named(dir_, "history.db"); }

bool is_inbox_message(const std::string& file_name) {
  // A leading dot starts a hidden name, not an extension.
  auto dot = file_name.rfind('.');
  // "a.msg" passes; "a.msg.tmp", "msg" and ".msg" do not.
  return dot != std::string::npos && dot != 0 &&
         file_name.compare(dot + 1, std::string::npos, "msg") == 0;
}

PerchLayout perch_in(const fs::path& nestory, const std::string& id) {
  return PerchLayout(named(nestory, id));
}

fs::path registry_in(const fs::path& nestory) {
  return named(nestory, ".registry");
}

fs::path alarm_file_in(const fs::path& pulses, const std::string& id) {
  return named(pulses, id + kAlarmSuffix);
}

fs::path alarm_lock_of(const fs::path& alarm_file) {
  fs::path lock = alarm_file;
  // Appends to the name itself: "bob.json" becomes "bob.json.lock", which alarm_id rejects.
  lock += ".lock";
  return lock;
}

HomeLayout::HomeLayout(fs::path home) : home_(std::move(home)) {}

fs::path HomeLayout::nestory() const { return named(home_, "nestory"); }
fs::path HomeLayout::pulses() const { return named(home_, "pulses"); }

std::optional<std::string> HomeLayout::alarm_id(const std::string& file_name) {
  const std::string_view suffix = kAlarmSuffix;
  // The <= also turns away a bare ".json", which would give an empty id.
  if (file_name.size() <= suffix.size() || !file_name.ends_with(suffix)) {
    return std::nullopt;
  }
  return file_name.substr(0, file_name.size() - suffix.size());
}

}  // namespace zelk
