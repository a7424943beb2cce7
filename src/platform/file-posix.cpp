// Files, directories and locks on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

// ---- Files ---------------------------------------------------------------

bool create_private_directories(const fs::path& dir, std::string* err) {
  // An empty path has no parts, so without this test the loop below would do nothing and report
  // success.
  if (dir.empty()) {
    set_err(err, errno_text(ENOENT));
    return false;
  }
  // Builds the path one component at a time from the root down: "/a/b" is handled as "/a", then
  // "/a/b". A relative path has an empty root, so its first prefix is just "a".
  fs::path prefix = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    if (part.empty()) continue;  // trailing separator
    prefix /= part;
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes as one. Directories that
    // already exist keep their mode; 0700 goes only to those made here.
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      set_err(err, errno_text(EEXIST));
      return false;
    }
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below can overwrite errno.
    int e = errno;
    // Another process may have created it between the stat and the mkdir.
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    set_err(err, errno_text(e));
    return false;
  }
  return true;
}

// A read-only descriptor is enough: fsync flushes the file's data whichever descriptor wrote it.
bool sync_file(const fs::path& path, std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    set_err(err, errno_text(errno));
    return false;
  }
  return true;
}

// A rename changes the directory, not the file, so the parent directory is what gets flushed. This
// is best effort: no failure reaches the caller.
void sync_rename(const fs::path& target) {
  fs::path dir = target.parent_path();
  // A bare name such as "x.txt" has an empty parent, which open would reject.
  if (dir.empty()) dir = ".";
  UniqueFd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the rename itself has been made.
  if (fd.valid()) (void)::fsync(fd.get());
}

fs::path long_path(const fs::path& path) { return path; }

bool entry_exists(const fs::path& path) {
  struct stat st;
  // Follows links, so a dangling link counts as missing, as does a path that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The error of a failed open: what stands at path (or, when the open
// follows links, what a link there leads to) when it is no regular file
// (ELOOP, ENXIO and EISDIR say little), else the system's message.
std::string open_error(const fs::path& path, int flags, int e) {
  EntryKind kind = entry_kind(path);
  struct stat st;
  if (!(flags & O_NOFOLLOW) && kind == EntryKind::link) {
    kind = ::stat(path.c_str(), &st) == 0 ? kind_of(st.st_mode)
                                          : EntryKind::missing;
  }
  if (kind != EntryKind::missing && kind != EntryKind::regular) {
    return not_regular_text(kind);
  }
  return errno_text(e);
}

// Opens a regular file and nothing else. O_NONBLOCK keeps the open of a
// FIFO or device from waiting for a peer; regular files ignore it. The type
// is checked on the open descriptor, so a swap after the check is caught.
UniqueFd open_regular(const fs::path& path, int flags, std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    set_err(err, open_error(path, flags, errno));
    return fd;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    set_err(err, errno_text(errno));
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    set_err(err, not_regular_text(kind_of(st.st_mode)));
    return UniqueFd();
  }
  return fd;
}

}  // namespace

bool remove_file(const fs::path& path, std::string* err) {
  if (::unlink(path.c_str()) == 0) return true;
  set_err(err, errno_text(errno));
  return false;
}

bool remove_directory(const fs::path& path, std::string* err) {
  // rmdir takes only an empty directory; one with entries fails and stays.
  if (::rmdir(path.c_str()) == 0) return true;
  set_err(err, errno_text(errno));
  return false;
}

std::optional<std::vector<fs::path>> list_directory(const fs::path& dir,
                                                    std::string* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    set_err(err, errno_text(errno));
    return std::nullopt;
  }
  std::vector<fs::path> names;
  // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
  // errno has to start at zero.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // The results are bare entry names, not joined to dir, in whatever order the system gives
    // them.
    if (name != "." && name != "..") names.emplace_back(e->d_name);
  }
  // Taken before closedir, which may set errno itself.
  int e = errno;
  ::closedir(d);
  if (e != 0) {
    set_err(err, errno_text(e));
    return std::nullopt;
  }
  return names;
}

namespace {

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads from the current file offset to the end, so a second call returns only what has been
  // added since the first. An error discards the text gathered so far.
  std::optional<std::string> read_rest(std::string* err) override {
    std::string text;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return text;
      } else if (errno != EINTR) {
        // EINTR skips this branch and the loop simply reads again.
        set_err(err, errno_text(errno));
        return std::nullopt;
      }
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<ReadableFile> open_for_reading(const fs::path& path,
                                               std::string* err) {
  // A look first, so that a device is not even opened when it stands there
  // already (opening some has effects).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    set_err(err, not_regular_text(kind_of(st.st_mode)));
    return nullptr;
  }
  UniqueFd fd = open_regular(path, O_RDONLY, err);
  if (!fd.valid()) return nullptr;
  return std::make_unique<PosixReadableFile>(std::move(fd));
}

bool write_whole_file(const fs::path& path, std::string_view bytes,
                      std::string* err) {
  // Truncated only once it is known to be a regular file.
  UniqueFd fd = open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, err);
  if (!fd.valid()) return false;
  if (::ftruncate(fd.get(), 0) != 0) {
    set_err(err, errno_text(errno));
    return false;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      set_err(err, errno_text(errno));
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) {
    set_err(err, errno_text(errno));
    return false;
  }
  return true;
}

bool create_file_if_missing(const fs::path& path, std::string* err) {
  UniqueFd fd(open_retry(
      path.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.valid() || errno == EEXIST) return true;
  set_err(err, errno_text(errno));
  return false;
}

bool rename_replacing(const fs::path& from, const fs::path& to,
                      std::string* err) {
  // An existing target is replaced in one step. The two paths must be on the same file system,
  // else this fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  set_err(err, errno_text(errno));
  return false;
}

namespace {
// flock locks belong to the open file description, so two lockers in one
// process (each with its own open) exclude each other as well.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing fd_ right after releases the lock, should this fail.
  ~PosixFileLock() override { (void)::flock(fd_.get(), LOCK_UN); }

 private:
  UniqueFd fd_;
};
}  // namespace

std::unique_ptr<FileLock> lock_file(const fs::path& path, std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    set_err(err, step_error("open(" + path.native() + ")", errno));
    return nullptr;
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    set_err(err, step_error("flock(" + path.native() + ")", errno));
    return nullptr;
  }
  return std::make_unique<PosixFileLock>(std::move(fd));
}

UniqueFd posix::open_locked(const fs::path& path,
                            std::chrono::milliseconds wait, std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    set_err(err, step_error("open(" + path.native() + ")", errno));
    return UniqueFd();
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      set_err(err, step_error("flock(" + path.native() + ")", errno));
      return UniqueFd();
    }
    if (std::chrono::steady_clock::now() >= deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::unique_ptr<FileLock> try_lock_file(const fs::path& path,
                                        std::chrono::milliseconds wait,
                                        std::string* err) {
  UniqueFd fd = open_locked(path, wait, err);
  if (!fd.valid()) return nullptr;
  return std::make_unique<PosixFileLock>(std::move(fd));
}
// ---- Resolved paths ------------------------------------------------------

std::optional<fs::path> resolved_path(const fs::path& path) {
  // With a null buffer realpath allocates the result, which must be freed here. It fails unless
  // the whole path exists.
  char* full = ::realpath(path.c_str(), nullptr);
  if (!full) return std::nullopt;
  fs::path out(full);
  std::free(full);
  return out;
}
}  // namespace zelk::platform
