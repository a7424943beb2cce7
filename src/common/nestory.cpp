#include "common/nestory.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "common/ascii.h"
#include "common/diag.h"
#include "common/env_cached.h"
#include "common/fatal.h"
#include "common/home_layout.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace zelk {

namespace {

constexpr std::size_t kMaxListenerIdBytes = 128;

// A directory that another user owns or may write could hold links and
// files planted for zelk to follow, so it is refused, as OpenSSH refuses
// such a ~/.ssh. Others' read and search rights are the user's choice.
void require_trusted_directory(const fs::path& dir, const char* what) {
  if (auto problem = platform::untrusted_directory_problem(dir)) {
    fatal_stop(std::string("Refusing to use the ") + what + " directory",
               display_path(dir) + " " + *problem);
  }
}

// Creates dir and its missing parents unless something already exists there,
// then makes sure it can be trusted. The stop names the directory:
// "<failure> <dir>: <reason>".
void ensure_directory(const fs::path& dir, const char* failure,
                      const char* what) {
  if (!path_exists(dir)) {
    std::string err;
    if (!platform::create_private_directories(dir, &err)) {
      fatal_stop(std::string(failure) + " " + display_path(dir), err);
    }
  }
  require_trusted_directory(dir, what);
}

// Why USERPROFILE cannot be used, in the words the stop message carries.
std::string unusable_variable_reason(const std::string& name) {
  for (const auto& [key, value] : platform::environment()) {
    if (ascii_iequals(key, name)) {
      return "environment variable was not valid unicode";
    }
  }
  return "environment variable not found";
}

std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

Status validate_listener_id(const std::string& id) {
  if (id.empty()) return Error{"listener id must not be empty"};
  if (id == "." || id == "..") {
    return Error{"listener id must not be \"" + id + "\""};
  }
  if (id.size() > kMaxListenerIdBytes) {
    return Error{"listener id must not be longer than " +
                 std::to_string(kMaxListenerIdBytes) + " bytes"};
  }
  // Ids travel in frames, events and JSON, which carry UTF-8 only.
  if (!platform::utf8_valid(id)) {
    return Error{"listener id must be UTF-8 text"};
  }
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '/': return Error{"listener id must not contain '/'"};
      case '\\': return Error{"listener id must not contain '\\'"};
      case ':': return Error{"listener id must not contain ':'"};
      case '"': return Error{"listener id must not contain '\"'"};
      default: break;
    }
    if (u == 0) return Error{"listener id must not contain NUL"};
    if (u < 0x20 || u == 0x7F) {
      return Error{"listener id must not contain a control character"};
    }
  }
  // What this system's file names refuse besides: caught here, it gives the
  // id error instead of a failed file operation later.
  if (auto problem = platform::file_name_problem(id)) {
    return Error{"listener id must not " + *problem};
  }
  return {};
}

void require_valid_listener_id(const std::string& id) {
  Status s = validate_listener_id(id);
  if (!s) throw FatalStop("Invalid listener id: " + s.error().message);
}

std::optional<fs::path> native_default_home(std::string* why) {
  auto data = platform::user_data_dir(why);
  if (!data) return std::nullopt;
  return *data / "drav";
}

namespace {

// Where the home is, and the stop message should creating it fail.
struct HomeChoice {
  fs::path path;
  const char* create_failure;
};

HomeChoice choose_home() {
  auto drav_home = platform::get_env("DRAV_HOME");
  if (drav_home && !drav_home->empty()) {
    return {platform::path_from_utf8(*drav_home),
            "Failed to create DRAV_HOME directory"};
  }

  fs::path home;
  auto local_app_data = platform::get_env("LOCALAPPDATA");
  if (local_app_data && !local_app_data->empty()) {
    home = platform::path_from_utf8(*local_app_data) / "drav";
  } else if (auto profile = platform::get_env("USERPROFILE")) {
    // An empty USERPROFILE gives the relative AppData/Local/drav.
    home = platform::path_from_utf8(*profile) / "AppData" / "Local" / "drav";
  } else {
    std::string native_why;
    auto native = native_default_home(&native_why);
    if (!native) {
      fatal_stop("LOCALAPPDATA or USERPROFILE must be set on Windows",
                 unusable_variable_reason("USERPROFILE"));
    }
    home = *native;
  }
  return {home, "Failed to create drav home directory"};
}

// A relative home follows the working directory, so it is worked out anew.
bool is_absolute(const fs::path& path) { return path.is_absolute(); }

}  // namespace

fs::path home_dir() {
  static EnvCached<fs::path> cached;
  return cached.get(
      [] {
        HomeChoice home = choose_home();
        ensure_directory(home.path, home.create_failure, "home");
        return home.path;
      },
      is_absolute);
}

fs::path find_home_dir() {
  fs::path home = choose_home().path;
  require_trusted_directory(home, "home");
  return home;
}

fs::path find_nestory_dir() {
  fs::path dir = HomeLayout(find_home_dir()).nestory();
  require_trusted_directory(dir, "nestory");
  return dir;
}

fs::path nestory_dir() {
  static EnvCached<fs::path> cached;
  return cached.get(
      [] {
        fs::path dir = HomeLayout(home_dir()).nestory();
        ensure_directory(dir, "Failed to create nestory directory", "nestory");
        return dir;
      },
      is_absolute);
}

fs::path pulses_dir() {
  static EnvCached<fs::path> cached;
  return cached.get(
      [] {
        fs::path dir = HomeLayout(home_dir()).pulses();
        ensure_directory(dir, "Failed to create pulse directory", "pulses");
        return dir;
      },
      is_absolute);
}

fs::path perch_dir(const std::string& id) {
  require_valid_listener_id(id);
  fs::path perch = perch_in(nestory_dir(), id).dir();
  require_trusted_directory(perch, "perch");
  return perch;
}

std::optional<std::string> other_spelling(
    const std::string& id, const std::vector<std::string>& perches,
    const std::vector<std::string>& alarm_stems, const SameName& same_name) {
  bool perch_of_id = false;
  for (const auto& name : perches) {
    if (name == id) perch_of_id = true;
  }
  for (const auto& name : perches) {
    if (name != id && same_name(name, id)) return name;
  }
  if (perch_of_id) return std::nullopt;  // the perch decides
  for (const auto& stem : alarm_stems) {
    if (stem != id && same_name(stem, id)) return stem;
  }
  return std::nullopt;
}

std::optional<std::string> other_spelling_of(const std::string& id) {
  // Each entry's name, or what name_of makes of it (nullopt: none).
  auto names_in = [](const fs::path& dir, auto name_of) {
    std::vector<std::string> names;
    std::string err;  // a directory that cannot be read holds nobody's files
    auto entries = platform::list_directory(dir, &err);
    if (!entries) return names;
    for (const auto& entry : *entries) {
      std::optional<std::string> name =
          name_of(platform::path_to_utf8(entry.filename()));
      if (name && !name->empty()) names.push_back(std::move(*name));
    }
    return names;
  };
  const HomeLayout home(find_home_dir());
  return other_spelling(
      id,
      names_in(home.nestory(),
               [](std::string name) { return std::optional(std::move(name)); }),
      names_in(home.pulses(), HomeLayout::alarm_id), platform::same_file_name);
}

Status check_id_spelling(const std::string& id) {
  auto other = other_spelling_of(id);
  if (!other) return {};
  return Error{"\"" + id + "\" and \"" + *other +
               "\" name the same perch and alarm file here (file names "
               "ignore case); use \"" +
               *other + "\" or another id"};
}

fs::path info_json_path(const std::string& id) {
  return PerchLayout(perch_dir(id)).info_json();
}

fs::path ready_path(const std::string& id) {
  return PerchLayout(perch_dir(id)).ready();
}

std::string nanos_since_epoch_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  unsigned __int128 total =
      static_cast<unsigned __int128>(secs.count()) * 1000000000u +
      static_cast<unsigned __int128>(nanos.count());
  return u128_decimal(total);
}

std::string new_session_id() {
  (void)now_secs();  // a clock before 1970 is a fatal stop
  return nanos_since_epoch_text() + "-" +
         std::to_string(platform::current_pid());
}

namespace {

// Writes bytes to temp, the companion of a file about to be replaced, and
// flushes them, so that the rename never puts a name on data that a crash
// can lose.
Status write_temporary(const fs::path& temp, const std::string& bytes) {
  Status written = write_file(temp, bytes);
  std::string err;
  if (written && platform::sync_file(temp, &err)) return {};
  if (!written) err = written.error().message;
  remove_quietly(temp);
  return Error{"Failed to write " + display_path(temp) + ": " + err};
}

}  // namespace

Status write_atomically(const fs::path& target, const std::string& bytes) {
  std::string name = "epoch";
  if (target.has_filename()) {
    if (auto strict = platform::path_to_utf8_strict(target.filename())) {
      name = *strict;
    }
  }
  return replace_file(
      target, target.parent_path() / platform::path_from_utf8(name + ".tmp"),
      bytes);
}

Status replace_file(const fs::path& target, const fs::path& temp,
                    const std::string& bytes) {
  if (Status s = write_temporary(temp, bytes); !s) return s;
  // The rename replaces a link itself, never its target.
  if (platform::entry_kind(target) == platform::EntryKind::link) {
    warn_link_once(target, "file");
  }
  std::string err;
  if (!platform::rename_replacing(temp, target, &err)) {
    return Error{"Failed to rename " + display_path(temp) + " to " +
                 display_path(target) + ": " + err};
  }
  platform::sync_rename(target);
  return {};
}

std::string path_text(const fs::path& path) {
  std::string text = platform::path_to_utf8(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.rfind("//?/", 0) == 0) text.erase(0, 4);
  return text;
}

std::string display_path(const fs::path& path) {
  fs::path shown = path;
  shown.make_preferred();
  return platform::path_to_utf8(shown);
}

Result<std::string> read_file(const fs::path& path) {
  std::string err;
  auto text = platform::read_whole_file(path, &err);
  if (!text) return Error{err};
  return std::move(*text);
}

Status write_file(const fs::path& path, const std::string& bytes) {
  std::string err;
  if (platform::write_whole_file(path, bytes, &err)) return {};
  // A link where the file belongs gives way to the file; what it points to
  // is never written.
  if (platform::entry_kind(path) == platform::EntryKind::link) {
    warn_link_once(path, "file");
    std::string ignored;
    if (platform::remove_file(path, &ignored) &&
        platform::write_whole_file(path, bytes, &err)) {
      return {};
    }
  }
  return Error{err};
}

void warn_link_once(const fs::path& path, const char* belongs) {
  static std::mutex mutex;
  static std::set<fs::path> warned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.insert(path).second) return;
  }
  const std::string what(belongs);
  print_warning(display_path(path) + " is a symbolic link where a " + what +
                " belongs; " +
                (what == "file" ? "replacing the link, not its target"
                                : "leaving what it points to alone"));
}

bool path_exists(const fs::path& path) { return platform::entry_exists(path); }

bool any_entry_at(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& path) {
  std::string err;
  // Quietly: what callers remove may well be gone already.
  (void)platform::remove_file(path, &err);
}

}  // namespace zelk
