// What stands at a path, on POSIX: links, directories worth trusting and
// the removal of a directory's files without following a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

EntryKind posix::kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  if (S_ISFIFO(mode)) return EntryKind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::device;
  return EntryKind::other;  // a socket
}

EntryKind entry_kind(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::missing;
  return kind_of(st.st_mode);
}

std::optional<std::string> untrusted_directory_problem(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return "is owned by uid " + std::to_string(st.st_uid) +
           ", not by this user (uid " + std::to_string(me) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // Four octal digits always fit.
    (void)std::snprintf(mode, sizeof mode, "%04o",
                        static_cast<unsigned>(st.st_mode & 07777));
    return std::string("is writable by group or others (mode ") + mode + ")";
  }
  return std::nullopt;
}

bool remove_files_in(const fs::path& dir,
                     bool (*select)(const std::string& name),
                     std::string* err) {
  UniqueFd fd(
      open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    set_err(err, entry_kind(dir) == EntryKind::link
                     ? "a symbolic link, not a directory"
                     : errno_text(e));
    return false;
  }
  // fdopendir takes its descriptor over; fd stays for unlinkat.
  DIR* d = ::fdopendir(::dup(fd.get()));
  if (!d) {
    set_err(err, errno_text(errno));
    return false;
  }
  std::vector<std::string> picked;
  while (const dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name != "." && name != ".." && select(name)) picked.push_back(name);
  }
  ::closedir(d);
  // Each failure ignored, as promised: one stuck file must not stop the rest.
  for (const auto& name : picked) (void)::unlinkat(fd.get(), name.c_str(), 0);
  return true;
}

}  // namespace zelk::platform
