// File identity and state on POSIX.
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;

// Follows links, so a link and its target give the same identity; a failed stat of whatever cause
// gives nullopt.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
}

// One stat call fills identity, size and time, so they describe the same file even if the name is
// replaced meanwhile.
std::optional<FileState> file_state(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileState out;
  out.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns =
      detail::scaled_saturating(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                1000000000, st.st_mtim.tv_nsec);
  return out;
}

// Unlike file_state, lstat describes a link itself, so a dangling link is still found.
std::optional<FileLook> look_by_name(const fs::path& path, bool* absent) {
  struct stat st;
  const bool found = ::lstat(path.c_str(), &st) == 0;
  // ENOTDIR means a parent in the path is no directory, so the name cannot exist. Other failures,
  // such as EACCES, leave *absent false: the entry may still be there.
  if (absent) *absent = !found && (errno == ENOENT || errno == ENOTDIR);
  if (!found) return std::nullopt;
  auto ns = [](const timespec& t) {
    return detail::scaled_saturating(static_cast<std::int64_t>(t.tv_sec),
                                     1000000000, t.tv_nsec);
  };
  FileLook look;
  look.size = static_cast<std::uint64_t>(st.st_size);
  look.written = ns(st.st_mtim);
  // Moves on a chmod too, and also when a writer sets the modification time back.
  look.changed = ns(st.st_ctim);
  look.attributes = static_cast<std::uint64_t>(st.st_mode);
  look.device = static_cast<std::uint64_t>(st.st_dev);
  look.index = static_cast<std::uint64_t>(st.st_ino);
  return look;
}

// unlink takes away only the name; open descriptors keep the data until closed.
bool open_files_can_be_deleted() { return true; }

}  // namespace zelk::platform
