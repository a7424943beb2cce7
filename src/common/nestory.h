// The home directory, its tree and the small file helpers that every module
// shares. The home and its directories are worked out and created once per
// environment: again only after the process changed its environment. Where
// each file lives below the home is home_layout.h's to say.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/home_layout.h"
#include "common/result.h"

namespace zelk {

namespace fs = std::filesystem;

// Listener ids are used verbatim as path components, so every operation that
// turns one into a path checks it first. Valid: 1 to 128 bytes, not "." or
// "..", no "/", "\\", ":", '"', NUL or other control character, and on
// Windows not a reserved device name (CON, NUL, CONIN$, CLOCK$, COM1, COM¹,
// ... with or without an extension), none of "<>|?*" and no trailing "." or
// " " (Win32 would drop them). The error text says what is wrong with the id.
Status validate_listener_id(const std::string& id);
// Throws FatalStop("Invalid listener id: <why>") for an invalid id; used by
// the path builders below.
void require_valid_listener_id(const std::string& id);

// The home: DRAV_HOME, else LOCALAPPDATA/drav, else the platform fallback.
// Creates it when nothing exists there; failures are fatal stops.
// A home, nestory, pulses or perch directory that another user owns or that
// group or others may write is a fatal stop naming it and the fault.
fs::path home_dir();

// The platform's own convention for the home, used when DRAV_HOME,
// LOCALAPPDATA and USERPROFILE all fail: POSIX $XDG_DATA_HOME/drav (when set,
// non-empty and absolute), else $HOME/.local/share/drav. Windows has none
// (nullopt): there the missing variables are a fatal stop. *why says what is
// missing when nullopt.
std::optional<fs::path> native_default_home(std::string* why);
// The same path, creating nothing (for commands that only read); stops as
// home_dir does when no home can be determined.
fs::path find_home_dir();
fs::path nestory_dir();  // home/nestory, created when missing
fs::path find_nestory_dir();  // the same path, creating nothing
fs::path pulses_dir();   // home/pulses, created when missing
fs::path perch_dir(const std::string& id);       // nestory/<id>, not created
fs::path info_json_path(const std::string& id);  // perch/info.json

// Ids name files: where the file system ignores case (Windows), "Alice" and
// "alice" would share one perch, spool, alarm file and markers while the
// registry keeps them apart, so a message for one would be printed by the
// other's listener. Ids stay exact text everywhere; an id is refused while
// the files of another spelling exist. The other spelling: the name of a
// perch that the file system takes for id's, or, while id has no perch of
// its own, the stem of such an alarm file ("<stem>.json"). A perch's name is
// fixed when it is created, so a check made after the perch exists cannot
// be raced.
using SameName = std::function<bool(const std::string&, const std::string&)>;
std::optional<std::string> other_spelling(
    const std::string& id, const std::vector<std::string>& perches,
    const std::vector<std::string>& alarm_stems, const SameName& same_name);
// The same for the perches and alarm files of this home, compared the way
// the file system compares names (platform::same_file_name); creates
// nothing. Always nullopt where names are compared byte for byte.
std::optional<std::string> other_spelling_of(const std::string& id);
// Error naming both spellings when other_spelling_of finds one.
Status check_id_spelling(const std::string& id);
fs::path ready_path(const std::string& id);      // perch/ready

// "{nanoseconds since the epoch}-{pid}".
std::string new_session_id();
// Nanoseconds since the Unix epoch (0 before it), as decimal text.
std::string nanos_since_epoch_text();

// replace_file through "<name>.tmp" beside target.
Status write_atomically(const fs::path& target, const std::string& bytes);

// Replaces target whole: bytes go to temp and are flushed to disk, temp is
// renamed onto target, and the rename is made durable, best effort. A crash
// leaves the old file or the new one, never a name on data that never
// reached the disk. Errors: "Failed to write <temp>: <reason>" (temp is
// removed) or "Failed to rename <temp> to <target>: <reason>" (temp stays).
Status replace_file(const fs::path& target, const fs::path& temp,
                    const std::string& bytes);

// Path as text with "/" separators and any "//?/" prefix removed: the form
// stored in files and events.
std::string path_text(const fs::path& path);
// Path as messages show it to a person: as given, in the platform's own
// separators (backslashes on Windows).
std::string display_path(const fs::path& path);

// Whole-file helpers. read_file fails on any I/O error and on anything but
// a regular file (a FIFO is never waited on); write_file creates (0600) or
// truncates, and replaces a link at path by the file instead of writing
// through it (saying so once). Their error text is the system's
// description alone, for the caller to wrap.
Result<std::string> read_file(const fs::path& path);
Status write_file(const fs::path& path, const std::string& bytes);

// Says once per process and path, as a warning line, that a symbolic link
// stands where a "file" or "directory" (belongs) of the home belongs.
void warn_link_once(const fs::path& path, const char* belongs);

// True when the file system reports an entry at path (errors count as none).
bool path_exists(const fs::path& path);
// True when anything is at path itself, a dangling link included.
bool any_entry_at(const fs::path& path);
// Removes a file; a missing file or a failure is ignored.
void remove_quietly(const fs::path& path);

}  // namespace zelk
