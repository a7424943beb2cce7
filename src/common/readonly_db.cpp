#include "common/readonly_db.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/nestory.h"
#include "platform/platform.h"

namespace zelk::sqlite {

namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 5;
// The pause before looking again at a log whose -shm is gone.
constexpr std::chrono::milliseconds kSettle{20};

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '/';
}

Status read_live(const fs::path& db_path,
                 const std::function<Status(Db&)>& op) {
  if (Status st = check_database_files(db_path); !st) return st;
  // readonly_shm: a plain reader would write its read mark into the -shm.
  auto db = Db::open_uri(file_uri(db_path, "readonly_shm=1"),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX);
  if (!db) return db.error();
  // The last connection to close would otherwise checkpoint and delete the
  // log; a looker must leave that to the writers.
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1,
                    static_cast<int*>(nullptr));
  if (auto st = db->set_busy_wait(kBusyTimeout); !st) return st;
  return op(*db);
}

Status read_immutable(const fs::path& db_path,
                      const std::function<Status(Db&)>& op) {
  if (Status st = check_database_files(db_path); !st) return st;
  auto db = Db::open_uri(file_uri(db_path, "immutable=1"),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX);
  if (!db) return db.error();
  return op(*db);
}

}  // namespace

std::string file_uri(const fs::path& path, const std::string& query) {
  const bool windows = fs::path::preferred_separator == '\\';
  // Paths that begin with two separators (\\?\, \\.\, shares) are absolute
  // already, and std::filesystem mangles them on Windows.
  const std::string given = platform::path_to_utf8(path);
  const bool from_root = windows && given.size() >= 2 &&
                         (given[0] == '\\' || given[0] == '/') &&
                         (given[1] == '\\' || given[1] == '/');
  fs::path absolute = path;
  if (!from_root) {
    std::error_code ec;
    absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
  }
  // The writers' form: beyond the classic limit Windows needs \\?\.
  std::string text = platform::path_to_utf8(platform::long_path(absolute));
  // A device path (\\?\, \\.\) must reach the system with its backslashes
  // and its '?', so it goes into the URI escaped whole, without an authority
  // ("file:%5C%5C%3F%5CC%3A..."). Any other path takes slashes.
  const bool device = windows && text.size() >= 4 && text[0] == '\\' &&
                      text[1] == '\\' && (text[2] == '?' || text[2] == '.') &&
                      text[3] == '\\';
  if (windows && !device) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
  }
  // "C:/x" becomes "file:///C:/x", which SQLite reads as C:\x on Windows.
  if (text.size() >= 2 && text[1] == ':') text.insert(0, "/");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = device ? "file:" : "file://";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool drive_colon = c == ':' && i == 2 && text[0] == '/';
    if (unreserved(c) || drive_colon) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  if (!query.empty()) uri += "?" + query;
  return uri;
}

Status read_without_changes(const fs::path& db_path,
                            const std::function<Status(Db&)>& op, bool* found) {
  const fs::path wal = with_suffix(db_path, "-wal");
  const fs::path shm = with_suffix(db_path, "-shm");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool last = attempt + 1 == kAttempts;
    *found = false;
    auto before = platform::file_state(db_path);
    if (!before) return {};
    *found = true;
    if (path_exists(wal)) {
      if (!path_exists(shm)) {
        // The last writer to close removes the -shm just before the log;
        // only a log that stays without one was left by a crash.
        if (!last) {
          std::this_thread::sleep_for(kSettle);
          continue;
        }
        return Error{"Failed to read " + display_path(db_path) +
                     ": its write-ahead log has no shared-memory file, and "
                     "reading would create one"};
      }
      Status st = read_live(db_path, op);
      // A writer that closed between the look and the open took both files
      // away: look again.
      if (st || last || (path_exists(wal) && path_exists(shm))) return st;
      continue;
    }
    Status st = read_immutable(db_path, op);
    // Unchanged file and still no log: what was read is a committed state.
    if (platform::file_state(db_path) == before && !path_exists(wal)) {
      return st;
    }
  }
  return Error{"Failed to read " + display_path(db_path) +
               ": it kept changing while being read"};
}

}  // namespace zelk::sqlite
