// Helpers shared by the POSIX twins of the platform seam: descriptors, error
// text and deadlines. Included only by src/platform/*-posix.cpp and
// *-linux.cpp.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform-internal.h"
#include "platform/platform.h"

namespace zelk::platform::posix {

// strerror_r comes in a GNU (char*) and an XSI (int) flavour.
[[maybe_unused]] inline const char* strerror_pick(int, const char* r,
                                                  const char*) {
  return r;
}
[[maybe_unused]] inline const char* strerror_pick(int e, int r,
                                                  const char* buf) {
  if (r != 0) {
    static thread_local char unknown[48];
    // Any int's text fits.
    (void)std::snprintf(unknown, sizeof unknown, "Unknown error %d", e);
    return unknown;
  }
  return buf;
}

inline std::string errno_text(int e) {
  char buf[256] = {0};
  return strerror_pick(e, strerror_r(e, buf, sizeof buf), buf);
}

inline std::string step_error(const std::string& step, int e) {
  return step + ": " + errno_text(e);
}

using detail::set_err;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens path (made 0600 when missing) and takes an exclusive flock on it,
// trying again every millisecond until wait has passed. The descriptor, or
// an invalid one: with *err set when a call failed, without when another
// holder kept the lock.
UniqueFd open_locked(const std::filesystem::path& path,
                     std::chrono::milliseconds wait, std::string* err);

inline std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

using detail::Clock;
using detail::ms_until;

// The descriptor that turns readable (POLLIN) once waker is woken; -1 for
// none. poll() on it with -1 is harmless: that entry is ignored.
int waker_fd(const Waker* waker);

// Pointers to each text, then a null pointer: an argv or envp.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

// How a child begins: its standard streams (-1 keeps this process's), its
// directory (empty: this one's), the signals whose action goes back to the
// default, and whether it leads a process group of its own. It gets an
// empty signal mask and no other descriptor.
struct ChildSetup {
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  std::string cwd;
  std::vector<int> default_signals;
  bool own_process_group = false;
};
// The step that failed ("fork", "dup2", "chdir(<dir>)", "execve(<program>)",
// ...) and its errno.
struct StartFailure {
  std::string step;
  int error = 0;
};
// The one way a child process starts: fork, then the setup and execve of
// program with argv and envp. The child's pid once the program runs; -1 with
// *failure when it does not (a child that failed is reaped).
pid_t start_child(const std::string& program, char* const argv[],
                  char* const envp[], const ChildSetup& setup,
                  StartFailure* failure);

// The peer checks of a connected stream whose ends are mine and theirs
// (see TcpStream); on refusal *why says why.
bool peer_is_same_user(const sockaddr_storage& mine,
                       const sockaddr_storage& theirs, std::string* why);
bool peer_is_held_by(const sockaddr_storage& mine,
                     const sockaddr_storage& theirs, std::uint32_t pid,
                     std::string* why);

// The first executable regular file called name in a PATH directory (the
// system directories without PATH). Relative entries ("" means ".") count
// only when relative_too.
inline std::optional<std::string> search_path(const std::string& name,
                                              bool relative_too) {
  std::string path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end - start);
    if (relative_too || (!dir.empty() && dir[0] == '/')) {
      std::string candidate =
          (dir.empty() ? std::string(".") : dir) + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// The kind of entry a stat mode describes.
EntryKind kind_of(mode_t mode);

}  // namespace zelk::platform::posix
