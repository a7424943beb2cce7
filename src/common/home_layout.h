// Where everything below a home lives, worked out from paths alone: these
// types create, check and read nothing, so the listener and the commands
// that only look at a home always agree on a path. nestory.h wraps them
// with the functions that find the home and create its directories.
// An id must be valid (validate_listener_id) before it names a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

// The presence markers of a perch (markers.h sets and reads them), in the
// order of their rows below.
enum class Marker { kReady, kIdleReady, kHasMessages, kStop, kPoison };

struct MarkerSpec {
  Marker marker;
  const char* file;    // its name in the perch
  const char* member;  // its member of "markers" in status --json; nullptr:
                       // status does not show it
  bool cleaned;        // removed by the perch clean-up (clean_perch)
};

// Every marker once, row i for enumerator i; status shows them in this
// order.
inline constexpr MarkerSpec kMarkerTable[] = {
    {Marker::kReady, "ready", "ready", true},
    {Marker::kIdleReady, ".idle-ready", "idle_ready", true},
    {Marker::kHasMessages, ".has-messages", "has_messages", true},
    {Marker::kStop, ".stop", "stop", false},
    {Marker::kPoison, "poison", nullptr, true},
};

const MarkerSpec& marker_spec(Marker marker);

// One listener's directory below nestory and the files in it.
class PerchLayout {
 public:
  explicit PerchLayout(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path marker(Marker marker) const;
  std::filesystem::path ready() const { return marker(Marker::kReady); }
  std::filesystem::path idle_ready() const {
    return marker(Marker::kIdleReady);
  }
  std::filesystem::path has_messages() const {
    return marker(Marker::kHasMessages);
  }
  std::filesystem::path stop() const { return marker(Marker::kStop); }

  std::filesystem::path inbox() const;        // inbox/, messages *.msg
  std::filesystem::path info_json() const;    // the session record
  std::filesystem::path status_line() const;  // "STATUS:..." (markers.h)
  // Held by the perch's running listener (listener_lock.h).
  std::filesystem::path listener_lock() const;
  std::filesystem::path spool() const;  // spool.db
  std::filesystem::path spool_wal() const;
  std::filesystem::path spool_shm() const;
  // Held by a drain of the spool from reading its rows until the last is
  // marked.
  std::filesystem::path drain_lock() const;
  std::filesystem::path history() const;  // printed messages, history.db

 private:
  std::filesystem::path dir_;
};

// True for an inbox entry's name that holds a message: its extension (after
// the last dot) is exactly "msg" and it is not just ".msg".
bool is_inbox_message(const std::string& file_name);

// nestory/<id>.
PerchLayout perch_in(const std::filesystem::path& nestory,
                     const std::string& id);
// The agent registry (SQLite) in nestory.
std::filesystem::path registry_in(const std::filesystem::path& nestory);

// pulses/<id>.json: id's alarms.
std::filesystem::path alarm_file_in(const std::filesystem::path& pulses,
                                    const std::string& id);
// The lock beside an alarm file.
std::filesystem::path alarm_lock_of(const std::filesystem::path& alarm_file);

// The tree below one home.
class HomeLayout {
 public:
  explicit HomeLayout(std::filesystem::path home);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path nestory() const;  // the perches and the registry
  std::filesystem::path pulses() const;   // the alarm files
  std::filesystem::path registry() const { return registry_in(nestory()); }
  PerchLayout perch(const std::string& id) const {
    return perch_in(nestory(), id);
  }
  std::filesystem::path alarm_file(const std::string& id) const {
    return alarm_file_in(pulses(), id);
  }

  // The id whose alarm file a name in pulses/ is ("<id>.json"), or nullopt
  // for any other name; the id is not validated.
  static std::optional<std::string> alarm_id(const std::string& file_name);

 private:
  std::filesystem::path home_;
};

}  // namespace zelk
