// The POSIX side of the platform seam (Linux: /proc is used for the process
// table, zombie detection and the peer's owner).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/poll.h>  // <poll.h> would find src/zelk/poll.h
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/platform-internal.h"
#include "platform/platform.h"

extern char** environ;

namespace zelk::platform {

namespace fs = std::filesystem;

namespace {

// strerror_r comes in a GNU (char*) and an XSI (int) flavour.
[[maybe_unused]] const char* strerror_pick(int, const char* r, const char*) {
  return r;
}
[[maybe_unused]] const char* strerror_pick(int e, int r, const char* buf) {
  if (r != 0) {
    static thread_local char unknown[48];
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", e);
    return unknown;
  }
  return buf;
}

std::string errno_text(int e) {
  char buf[256] = {0};
  return strerror_pick(e, strerror_r(e, buf, sizeof buf), buf);
}

std::string step_error(const std::string& step, int e) {
  return step + ": " + errno_text(e);
}

void set_err(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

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

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> read_link(const std::string& path) {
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

// The file name of the executable that /proc/<pid>/exe links to; a file
// replaced or removed since it was started still counts under its name.
std::optional<std::string> proc_exe_name(const std::string& pid) {
  auto exe = read_link("/proc/" + pid + "/exe");
  if (!exe) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (exe->size() > deleted.size() && exe->ends_with(deleted))
    exe->resize(exe->size() - deleted.size());
  return detail::utf8_lossy(fs::path(*exe).filename().native());
}

// /proc/<pid>/stat: "pid (comm) state ppid ...". comm may hold ')' itself,
// so the fields after it start after the last ')'.
struct ProcStat {
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
};
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return std::nullopt;
  ProcStat st;
  st.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  long long ppid = -1;
  if (!(rest >> st.state >> ppid) || ppid < 0) return std::nullopt;
  st.ppid = static_cast<std::uint32_t>(ppid);
  return st;
}

}  // namespace

// ---- Text and paths ------------------------------------------------------

fs::path path_from_utf8(const std::string& text) { return fs::path(text); }

std::string path_to_utf8(const fs::path& path) {
  return detail::utf8_lossy(path.native());
}

std::optional<std::string> path_to_utf8_strict(const fs::path& p) {
  if (!detail::utf8_valid(p.native())) return std::nullopt;
  return p.native();
}

std::vector<std::string> init_process(int argc, char** argv) {
  // A write to a vanished peer must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD is inherited from some launchers; it would let the
  // system reap a hand-off child before its status is collected.
  ::signal(SIGCHLD, SIG_DFL);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::string last_error_text(const std::string& what) {
  return step_error(what, errno);
}

// ---- Environment ---------------------------------------------------------

std::optional<std::string> get_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!detail::utf8_valid(value)) return std::nullopt;
  return value;
}

bool set_env(const std::string& name, const std::string& value,
             std::string* err) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    set_err(err, step_error("setenv(" + name + ")", errno));
    return false;
  }
  detail::environment_changed();
  return true;
}

bool unset_env(const std::string& name) {
  bool done = ::unsetenv(name.c_str()) == 0;
  detail::environment_changed();
  return done;
}

std::uint64_t environment_generation() {
  return detail::environment_changes.load(std::memory_order_acquire);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    vars.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return vars;
}

std::optional<fs::path> native_default_home(std::string* why) {
  auto xdg = get_env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/')
    return fs::path(*xdg) / "drav";
  auto home = get_env("HOME");
  if (home && !home->empty())
    return fs::path(*home) / ".local" / "share" / "drav";
  if (why) *why = "neither XDG_DATA_HOME nor HOME is set";
  return std::nullopt;
}

// ---- Files ---------------------------------------------------------------

bool create_private_directories(const fs::path& dir, std::string* err) {
  if (dir.empty()) {
    set_err(err, errno_text(ENOENT));
    return false;
  }
  fs::path prefix = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    if (part.empty()) continue;  // trailing separator
    prefix /= part;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      set_err(err, errno_text(EEXIST));
      return false;
    }
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int e = errno;
    // Another process may have created it between the stat and the mkdir.
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    set_err(err, errno_text(e));
    return false;
  }
  return true;
}

bool sync_file(const fs::path& path, std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    set_err(err, errno_text(errno));
    return false;
  }
  return true;
}

void sync_rename(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileState> file_state(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileState out;
  out.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = detail::scaled_saturating(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                           1000000000, st.st_mtim.tv_nsec);
  return out;
}

bool open_files_can_be_deleted() { return true; }

fs::path long_path(const fs::path& path) { return path; }

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool remove_file(const fs::path& path, std::string* err) {
  if (::unlink(path.c_str()) == 0) return true;
  set_err(err, errno_text(errno));
  return false;
}

bool remove_directory(const fs::path& path, std::string* err) {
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
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(e->d_name);
  }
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
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  return std::make_unique<PosixReadableFile>(std::move(fd));
}

std::optional<std::string> read_whole_file(const fs::path& path,
                                           std::string* err) {
  auto file = open_for_reading(path, err);
  if (!file) return std::nullopt;
  return file->read_rest(err);
}

bool write_whole_file(const fs::path& path, std::string_view bytes,
                      std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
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

bool rename_replacing(const fs::path& from, const fs::path& to,
                      std::string* err) {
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

std::unique_ptr<FileLock> try_lock_file(const fs::path& path,
                                        std::chrono::milliseconds wait,
                                        std::string* err) {
  UniqueFd fd(open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    set_err(err, step_error("open(" + path.native() + ")", errno));
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::make_unique<PosixFileLock>(std::move(fd));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      set_err(err, step_error("flock(" + path.native() + ")", errno));
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- Clock and local time ------------------------------------------------

namespace {
// Well inside what localtime_r can represent (tm_year is an int).
constexpr std::int64_t kLocaltimeLimit = std::int64_t{1} << 55;

bool system_local_time(std::int64_t unix_seconds, struct tm* out) {
  time_t t = static_cast<time_t>(unix_seconds);
  if (static_cast<std::int64_t>(t) != unix_seconds) return false;
  return ::localtime_r(&t, out) != nullptr;
}
}  // namespace

LocalTime local_time(std::int64_t unix_seconds) {
  struct tm tm {};
  if (unix_seconds >= -kLocaltimeLimit && unix_seconds <= kLocaltimeLimit &&
      system_local_time(unix_seconds, &tm)) {
    LocalTime t;
    t.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.utc_offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
    return t;
  }
  std::int64_t nearest = std::clamp(unix_seconds, -kLocaltimeLimit,
                                    kLocaltimeLimit);
  std::int32_t offset = 0;
  if (system_local_time(nearest, &tm))
    offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return detail::local_time_from_offset(unix_seconds, offset);
}

// ---- Processes -----------------------------------------------------------

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  // 0 and values that turn negative as pid_t would address process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;  // ESRCH, EPERM
  auto st = read_proc_stat(pid);
  return !(st && (st->state == 'Z' || st->state == 'X'));
}

bool process_runs_this_executable(std::uint32_t pid) {
  static const std::optional<std::string> mine = proc_exe_name("self");
  if (!mine || !process_alive(pid)) return false;
  // Unreadable (another user's process, or ended meanwhile): not ours.
  auto theirs = proc_exe_name(std::to_string(pid));
  return theirs && *theirs == *mine;
}

std::optional<std::vector<ProcessEntry>> process_table() {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<ProcessEntry> table;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!*n || !std::all_of(n, n + std::strlen(n),
                            [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    unsigned long long pid = std::strtoull(n, nullptr, 10);
    if (pid == 0 || pid > UINT32_MAX) continue;
    auto st = read_proc_stat(static_cast<std::uint32_t>(pid));
    if (!st) continue;  // ended meanwhile
    ProcessEntry entry;
    entry.pid = static_cast<std::uint32_t>(pid);
    entry.parent_pid = st->ppid;
    if (auto exe = proc_exe_name(n)) {
      entry.exe_name = std::move(*exe);
    } else {
      entry.exe_name = detail::utf8_lossy(st->comm);
    }
    table.push_back(std::move(entry));
  }
  ::closedir(d);
  return table;
}

std::optional<fs::path> current_exe_path() {
  auto exe = read_link("/proc/self/exe");
  if (!exe) return std::nullopt;
  return fs::path(*exe);
}

[[noreturn]] void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override {
    return static_cast<std::uint32_t>(pid_);
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int raw = 0;
      pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        if (WIFEXITED(raw))
          status_ = WEXITSTATUS(raw);
        else if (WIFSIGNALED(raw))
          status_ = 128 + WTERMSIG(raw);
        else
          continue;  // stopped or continued: not an end
        return status_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;  // not our child
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }

  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Once reaped, the pid may belong to someone else.
    if (!status_) (void)::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

void close_descriptors(int from, int to) {
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0)
    return;
  struct rlimit lim;
  int end = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                ? static_cast<int>(lim.rlim_cur)
                : 65536;
  for (int fd = from; fd <= to && fd < end; ++fd) ::close(fd);
}

// PATH look-up for a bare program name, done in the parent so the child only
// has to exec.
std::string resolve_program(const fs::path& exe) {
  const std::string& name = exe.native();
  if (name.find('/') != std::string::npos) return name;
  auto path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return name;
}

// Closes every descriptor from `first` on except `keep`; async-signal-safe.
void close_from(int first, int keep) {
  if (keep >= first) {
    if (keep > first) close_descriptors(first, keep - 1);
    close_descriptors(keep + 1, INT_MAX);
  } else {
    close_descriptors(first, INT_MAX);
  }
}

}  // namespace

std::unique_ptr<ChildProcess> spawn(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options,
                                    std::string* err) {
  std::string program = resolve_program(exe);

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{exe.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (auto& [name, value] : environment()) {
    bool dropped =
        std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
            options.unset_env.end() ||
        std::any_of(options.set_env.begin(), options.set_env.end(),
                    [&](const auto& kv) { return kv.first == name; });
    if (!dropped) env_text.push_back(name + "=" + value);
  }
  for (auto& [name, value] : options.set_env) {
    // The last setting of a name wins.
    auto it = std::find_if(env_text.begin(), env_text.end(), [&](auto& e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (it != env_text.end()) env_text.erase(it);
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto open_file = [&](const fs::path& p, int flags, UniqueFd* out) {
    out->reset(open_retry(p.c_str(), flags | O_CLOEXEC, 0644));
    if (!out->valid()) {
      set_err(err, step_error("open(" + p.native() + ")", errno));
      return false;
    }
    return true;
  };
  UniqueFd in, out, errf;
  if (!open_file(options.stdin_file.empty() ? fs::path("/dev/null")
                                            : options.stdin_file,
                 O_RDONLY, &in))
    return nullptr;
  const int wflags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!options.stdout_file.empty() &&
      !open_file(options.stdout_file, wflags, &out))
    return nullptr;
  // One description for both streams when they name one file, so neither
  // overwrites the other.
  bool shared = !options.stderr_file.empty() &&
                options.stderr_file == options.stdout_file;
  if (!options.stderr_file.empty() && !shared &&
      !open_file(options.stderr_file, wflags, &errf))
    return nullptr;
  int out_fd = out.valid() ? out.get() : -1;
  int err_fd = shared ? out_fd : errf.valid() ? errf.get() : -1;
  std::string cwd = options.cwd.native();

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  struct ChildFailure {
    int step;  // 0 dup2, 1 chdir, 2 execve
    int error;
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    set_err(err, step_error("pipe", errno));
    return nullptr;
  }
  UniqueFd report_read(report[0]), report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    set_err(err, step_error("fork", errno));
    return nullptr;
  }
  if (pid == 0) {
    auto fail = [&](int step) {
      ChildFailure f{step, errno};
      (void)!::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in.get(), 0) < 0) fail(0);
    if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) fail(0);
    if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) fail(0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(1);
    // Like the handle list on Windows: the child gets its standard streams
    // and nothing else, also not descriptors opened without O_CLOEXEC.
    close_from(3, report[1]);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(2);
  }
  report_write.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    static const char* const steps[] = {"dup2", "chdir", "execve"};
    std::string what = steps[std::clamp(failure.step, 0, 2)];
    if (failure.step == 1) what += "(" + cwd + ")";
    if (failure.step == 2) what += "(" + program + ")";
    set_err(err, step_error(what, failure.error));
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid);
}

// ---- Helper tools --------------------------------------------------------

namespace {

// PATH look-up that skips relative entries: a tool run inside some project
// must never pick up a program of that name from the project itself.
std::optional<std::string> find_tool(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  // Without PATH, the system directories (as spawn() looks them up).
  std::string path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + program;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Sets *status when the child has ended (128 + signal for a death by
// signal); false when it cannot be waited for.
bool reap_if_ended(pid_t pid, std::optional<int>* status) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  if (r == pid && WIFEXITED(raw)) *status = WEXITSTATUS(raw);
  if (r == pid && WIFSIGNALED(raw)) *status = 128 + WTERMSIG(raw);
  return true;
}

// Kills the tool's process group (its helpers too) and reaps the tool.
void kill_tool(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<ToolRun> run_tool(const std::string& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds limit,
                                std::string* err) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto exe = find_tool(program);
  if (!exe) {
    set_err(err, program + ": not found on PATH");
    return std::nullopt;
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    set_err(err, step_error("pipe", errno));
    return std::nullopt;
  }
  UniqueFd out_read(fds[0]), out_write(fds[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors opened without O_CLOEXEC elsewhere stay with us.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  // Its own process group, so a time-out also ends whatever it started; a
  // clean signal state, whatever this process blocks or ignores.
  SpawnAttributes attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP |
                                             POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), actions.get(), attr.get(),
                         argv.data(), environ);
  if (rc != 0) {
    set_err(err, step_error("posix_spawn(" + *exe + ")", rc));
    return std::nullopt;
  }
  out_write.reset();  // end of stream once the tool (and its helpers) closed it

  // Once reaped, the pid (and its group id) may be reused: never kill then.
  std::optional<int> status;
  auto timed_out = [&] {
    if (!status) kill_tool(pid);
    set_err(err, program + ": no result within " +
                     std::to_string(limit.count()) + " ms");
    return std::nullopt;
  };
  auto reap_failed = [&] {
    set_err(err, step_error("waitpid", errno));
    return std::nullopt;
  };

  // Reads until the output ends, or until the tool has ended and nothing
  // more is waiting: a helper it left behind may hold the pipe open.
  ToolRun run;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    int wait_ms = status ? 0 : static_cast<int>(std::min<long long>(left.count(), 50));
    struct pollfd p{out_read.get(), POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_err(err, step_error("poll", errno));
      if (!status) kill_tool(pid);
      return std::nullopt;
    }
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(out_read.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of stream (or an error: take what came)
      run.out.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (status) break;
    if (!reap_if_ended(pid, &status)) return reap_failed();
  }
  // The output has ended; the tool itself is normally gone by now.
  auto pause = std::chrono::microseconds(100);
  while (!status) {
    if (!reap_if_ended(pid, &status)) return reap_failed();
    if (status) break;
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  run.status = *status;
  return run;
}

// ---- Resolved paths ------------------------------------------------------

std::optional<fs::path> resolved_path(const fs::path& path) {
  char* full = ::realpath(path.c_str(), nullptr);
  if (!full) return std::nullopt;
  fs::path out(full);
  std::free(full);
  return out;
}

// ---- Console interrupt ---------------------------------------------------

namespace {

std::atomic<int> g_interrupt_pipe{-1};

extern "C" void on_interrupt_signal(int) {
  int saved = errno;
  char byte = 1;
  int fd = g_interrupt_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void interrupt_thread(int read_fd, std::function<void()> callback) {
  ::pthread_setname_np(::pthread_self(), "ctrl-c");
  for (;;) {
    char buf[64];
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("Critical system error while waiting for Ctrl-C\n", stderr);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) callback();
  }
}

}  // namespace

bool write_standard_output(const std::string& text, std::string* err) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader made the pipe non-blocking; a gone reader wakes this too
      // and the next write fails.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      (void)::poll(&out, 1, -1);
      continue;
    }
    set_err(err, errno_text(n < 0 ? errno : EIO));
    return false;
  }
  return true;
}

void write_standard_error(const std::string& text) {
  // One fwrite per text: stdio locks the stream for the call, so another
  // thread's line cannot land inside this one.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool install_interrupt_callback(std::function<void()> callback) {
  static std::mutex mu;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mu);
  if (installed || !callback) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(interrupt_thread, fds[0], std::move(callback)).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_interrupt_pipe.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A hang-up (the terminal closed) is what the console-close event is on
  // Windows: the same orderly ending.
  ::sigaction(SIGHUP, &sa, nullptr);
  installed = true;
  return true;
}

// ---- Sockets -------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// An endpoint as an IPv6 address (IPv4 mapped into ::ffff:0:0/96) and port,
// so rows of /proc/net/tcp and /proc/net/tcp6 compare alike.
struct Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    ep.addr[10] = ep.addr[11] = 0xff;
    std::memcpy(ep.addr.data() + 12, &sin.sin_addr, 4);
    ep.port = ntohs(sin.sin_port);
    return ep;
  }
  if (ss.ss_family == AF_INET6) {
    auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(ep.addr.data(), &sin6.sin6_addr, 16);
    ep.port = ntohs(sin6.sin6_port);
    return ep;
  }
  return std::nullopt;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as it lies in memory, read as a
// host integer.
std::optional<Endpoint> parse_proc_endpoint(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string addr = text.substr(0, colon);
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  Endpoint ep;
  std::size_t words = addr.size() / 8;
  std::uint8_t* dst = ep.addr.data() + (words == 1 ? 12 : 0);
  if (words == 1) ep.addr[10] = ep.addr[11] = 0xff;
  for (std::size_t w = 0; w < words; ++w) {
    char* end = nullptr;
    std::string hex = addr.substr(w * 8, 8);
    auto v = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
    if (end != hex.c_str() + 8) return std::nullopt;
    std::memcpy(dst + 4 * w, &v, 4);
  }
  char* end = nullptr;
  std::string port = text.substr(colon + 1);
  unsigned long p = std::strtoul(port.c_str(), &end, 16);
  if (port.empty() || *end != '\0' || p > 0xffff) return std::nullopt;
  ep.port = static_cast<std::uint16_t>(p);
  return ep;
}

// One sock_diag socket kept for the life of the process: a listener asks
// about every connection it accepts, and a socket per question would triple
// the system calls on the delivery path.
class DiagSocket {
 public:
  // Sends the request and copies its answer into buf; the answer's length,
  // or -1 when there is none within a second.
  long ask(nlmsghdr* request, char* buf, std::size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fd_.valid()) {
      fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!fd_.valid()) return -1;
    }
    request->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request, request->nlmsg_len, 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      fd_.reset();
      return -1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      // The kernel answers inside sendto, so the first try usually succeeds.
      ssize_t n = ::recv(fd_.get(), buf, size, MSG_DONTWAIT);
      if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
        // A late answer to an earlier question that timed out is skipped.
        if (reinterpret_cast<nlmsghdr*>(buf)->nlmsg_seq == seq_) return n;
        continue;
      }
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        fd_.reset();
        return -1;
      }
      if (errno == EINTR) continue;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, ms_until(deadline)) <= 0 && Clock::now() >= deadline) {
        fd_.reset();  // a fresh socket drops whatever answer is still due
        return -1;
      }
    }
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

DiagSocket& diag_socket() {
  static DiagSocket* socket = new DiagSocket;  // never destroyed: used at exit
  return *socket;
}

// Owner of a TCP socket found by the kernel's exact 4-tuple lookup
// (sock_diag): the socket whose local end is `own` and whose remote end is
// `remote`, or with `listening` the socket listening at `own` (bound to it
// or to the wildcard address; `remote` then only gives the family). `made`
// is false when the lookup could not be made; `uid` is empty and `inode` 0
// when the owner cannot be told (no such socket, or already closed).
struct DiagAnswer {
  bool made = false;
  std::optional<uid_t> uid;
  std::uint64_t inode = 0;
};
DiagAnswer diag_socket_uid(const sockaddr_storage& own,
                           const sockaddr_storage& remote,
                           bool listening = false) {
  if (own.ss_family != remote.ss_family) return {};
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(own.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  auto& id = msg.req.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (own.ss_family == AF_INET) {
    auto& o = reinterpret_cast<const sockaddr_in&>(own);
    auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    id.idiag_sport = o.sin_port;
    id.idiag_dport = listening ? 0 : r.sin_port;
    std::memcpy(id.idiag_src, &o.sin_addr, 4);
    if (!listening) std::memcpy(id.idiag_dst, &r.sin_addr, 4);
  } else if (own.ss_family == AF_INET6) {
    auto& o = reinterpret_cast<const sockaddr_in6&>(own);
    auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    id.idiag_sport = o.sin6_port;
    id.idiag_dport = listening ? 0 : r.sin6_port;
    std::memcpy(id.idiag_src, &o.sin6_addr, 16);
    if (!listening) std::memcpy(id.idiag_dst, &r.sin6_addr, 16);
  } else {
    return {};
  }
  alignas(nlmsghdr) char buf[8192];
  long n = diag_socket().ask(&msg.nlh, buf, sizeof buf);
  if (n < static_cast<long>(sizeof(nlmsghdr))) return {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return {};
  // No such socket, or no TCP support in sock_diag at all (both say
  // ENOENT): the socket tables tell the two apart.
  if (h->nlmsg_type == NLMSG_ERROR) return {};
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
  auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  // Missing the connection, the kernel answers with a socket listening on
  // its address, whoever owns that: only the asked-for ends count.
  const std::size_t addr_len = own.ss_family == AF_INET ? 4 : 16;
  static const std::uint32_t kAnyAddress[4] = {};
  const bool src_matches =
      std::memcmp(m->id.idiag_src, id.idiag_src, addr_len) == 0 ||
      (listening && std::memcmp(m->id.idiag_src, kAnyAddress, addr_len) == 0);
  if ((m->idiag_state == TCP_LISTEN) != listening ||
      m->id.idiag_sport != id.idiag_sport || !src_matches ||
      (!listening && (m->id.idiag_dport != id.idiag_dport ||
                      std::memcmp(m->id.idiag_dst, id.idiag_dst, addr_len) != 0))) {
    return {true, std::nullopt};
  }
  // A socket already closed by its owner (inode 0) no longer says whose it
  // was.
  if (m->idiag_inode == 0) return {true, std::nullopt};
  return {true, static_cast<uid_t>(m->idiag_uid), m->idiag_inode};
}

bool is_any_address(const Endpoint& ep) {
  static const Endpoint any4 = [] {
    Endpoint e;
    e.addr[10] = e.addr[11] = 0xff;
    return e;
  }();
  return ep.addr == Endpoint{}.addr || ep.addr == any4.addr;
}

// The same lookup through the kernel's socket tables, for systems without
// sock_diag; `made` is always true.
DiagAnswer proc_socket_uid(const sockaddr_storage& own,
                           const sockaddr_storage& remote,
                           bool listening = false) {
  auto local = endpoint_of(own), peer = endpoint_of(remote);
  if (!local || !peer) return {true, std::nullopt};
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, loc, rem, state, queues, timer, retr, uid, timeout;
      unsigned long long inode = 0;
      if (!(row >> slot >> loc >> rem >> state >> queues >> timer >> retr >>
            uid >> timeout >> inode))
        continue;
      if (listening) {
        auto at = parse_proc_endpoint(loc);
        // State 0A is TCP_LISTEN.
        if (state != "0A" || !at || at->port != local->port ||
            (at->addr != local->addr && !is_any_address(*at)))
          continue;
      } else if (state == "0A" || parse_proc_endpoint(loc) != local ||
                 parse_proc_endpoint(rem) != peer) {
        continue;
      }
      // A socket already closed by its owner (inode 0) no longer says whose
      // it was.
      if (inode == 0) return {true, std::nullopt};
      return {true, static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)),
              inode};
    }
  }
  return {true, std::nullopt};
}

// The socket at the other end of a connection from `mine` to `theirs`: the
// peer's own socket or, while that still waits in an accept queue and has
// no file of its own, the socket listening at `theirs`. Its inode, or 0
// when there is none.
std::uint64_t peer_socket_inode(const sockaddr_storage& theirs,
                                const sockaddr_storage& mine) {
  for (bool listening : {false, true}) {
    DiagAnswer found = diag_socket_uid(theirs, mine, listening);
    if (!found.made) found = proc_socket_uid(theirs, mine, listening);
    if (found.inode != 0) return found.inode;
  }
  return 0;
}

// Whether one of pid's descriptors is the socket with that inode. Another
// user's descriptors cannot be read: no.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto link = read_link(dir + e->d_name);
    if (link && *link == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

class PosixStream final : public TcpStream {
 public:
  explicit PosixStream(UniqueFd fd) : fd_(std::move(fd)) {}
  // An accepted stream: `local` is its listening socket's address, `remote`
  // the peer's as accept returned it.
  PosixStream(UniqueFd fd, const sockaddr_storage& local,
              const sockaddr_storage& remote)
      : fd_(std::move(fd)), local_(local), remote_(remote) {}

  long long read_some(char* buf, std::size_t n, Clock::time_point deadline,
                      std::string* err) override {
    // What has arrived already is taken without a poll first.
    for (;;) {
      ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        set_err(err, step_error("recv", errno));
        return -1;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, ms_until(deadline));
      if (r < 0 && errno != EINTR) {
        set_err(err, step_error("poll", errno));
        return -1;
      }
      if (r == 0 && Clock::now() >= deadline) {
        set_err(err, "timed out");
        return -1;
      }
    }
  }

  bool write_all(const char* data, std::size_t n, Clock::time_point deadline,
                 std::string* err) override {
    while (n > 0) {
      ssize_t sent = ::send(fd_.get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, ms_until(deadline)) == 0 && Clock::now() >= deadline) {
          set_err(err, "send: timed out");
          return false;
        }
        continue;
      }
      if (sent < 0) {
        set_err(err, step_error("send", errno));
        return false;
      }
      if (sent == 0) {
        set_err(err, "send: no bytes written");
        return false;
      }
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  bool shutdown_write(std::string* err) override {
    if (::shutdown(fd_.get(), SHUT_WR) == 0) return true;
    set_err(err, step_error("shutdown", errno));
    return false;
  }

  bool close_orderly(std::string* err) override {
    if (!fd_.valid()) {
      set_err(err, "stream already closed");
      return false;
    }
    linger l{0, 0};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      set_err(err, step_error("setsockopt(SO_LINGER)", errno));
      fd_.reset();  // still armed: this close resets
      return false;
    }
    if (::close(fd_.release()) != 0) {
      set_err(err, step_error("close", errno));
      return false;
    }
    return true;
  }

  void close_with_reset() override {
    if (!fd_.valid()) return;
    // Linger on with a zero time-out: close() sends RST and drops what is
    // still queued either way.
    linger l{1, 0};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

  bool peer_is_same_user(std::string* why) override {
    sockaddr_storage mine, theirs;
    if (!ends(&mine, &theirs, why)) return false;
    // The peer's own socket is the one whose local end is our remote end.
    DiagAnswer found = diag_socket_uid(theirs, mine);
    // Without sock_diag: the kernel's socket tables.
    std::optional<uid_t> owner =
        found.made ? found.uid : proc_socket_uid(theirs, mine).uid;
    if (!owner) {
      // Closed already, or never ours to see: nobody can be held to it, so
      // it gets nothing (failing open here let any user in who closed fast).
      set_err(why, "peer socket has no owner any more (closed or gone)");
      return false;
    }
    static const uid_t me = ::geteuid();
    if (*owner != me) {
      set_err(why, "peer belongs to uid " + std::to_string(*owner));
      return false;
    }
    return true;
  }

  bool peer_is_held_by(std::uint32_t pid, std::string* why) override {
    sockaddr_storage mine, theirs;
    if (!ends(&mine, &theirs, why)) return false;
    const std::uint64_t inode = peer_socket_inode(theirs, mine);
    if (inode == 0) {
      set_err(why, "no socket answers for the peer");
      return false;
    }
    if (!process_holds_socket(pid, inode)) {
      set_err(why, "the peer's socket is not process " + std::to_string(pid) +
                       "'s");
      return false;
    }
    return true;
  }

 private:
  // Our end and the peer's, as accepted or as the system reports them.
  bool ends(sockaddr_storage* mine, sockaddr_storage* theirs,
            std::string* why) {
    *mine = local_.value_or(sockaddr_storage{});
    *theirs = remote_.value_or(sockaddr_storage{});
    socklen_t ml = sizeof *mine, tl = sizeof *theirs;
    if (!local_ &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(mine), &ml) != 0) {
      set_err(why, step_error("getsockname", errno));
      return false;
    }
    if (!remote_ &&
        ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(theirs), &tl) != 0) {
      set_err(why, step_error("getpeername", errno));
      return false;
    }
    return true;
  }

  UniqueFd fd_;
  std::optional<sockaddr_storage> local_, remote_;
};

class PosixListener final : public TcpListener {
 public:
  PosixListener(UniqueFd fd, const sockaddr_storage& local)
      : fd_(std::move(fd)), local_(local) {}

  std::optional<std::string> local_address(std::string* err) override {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      set_err(err, errno_text(errno));
      return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
  }

  bool wait_pending(int timeout_ms) override {
    pollfd p{fd_.get(), POLLIN | POLLRDNORM, 0};
    int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    return r > 0 && (p.revents & (POLLIN | POLLRDNORM)) != 0;
  }

  std::unique_ptr<TcpStream> accept() override {
    int fd;
    sockaddr_storage peer{};
    socklen_t len;
    do {
      len = sizeof peer;
      fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    // Blocking, like the listening socket (accept4 takes no flags from it),
    // and armed to reset: it inherits the listening socket's zero linger.
    return std::make_unique<PosixStream>(UniqueFd(fd), local_, peer);
  }

 private:
  UniqueFd fd_;
  sockaddr_storage local_;
};

}  // namespace

std::unique_ptr<TcpStream> tcp_connect(const std::string& host,
                                       std::uint16_t port,
                                       std::chrono::milliseconds timeout,
                                       std::string* err) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string shown;
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    len = sizeof sin;
    shown = host + ":" + std::to_string(port);
  } else if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    len = sizeof sin6;
    shown = "[" + host + "]:" + std::to_string(port);
  } else {
    set_err(err, "connect(" + host + ":" + std::to_string(port) +
                     "): invalid IP address");
    return nullptr;
  }
  auto fail = [&](int e) {
    set_err(err, step_error("connect(" + shown + ")", e));
    return nullptr;
  };

  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(errno);
  auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, ms_until(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno);
      if (r == 0) {
        if (Clock::now() < deadline) continue;
        set_err(err, "connect(" + shown + "): timed out");
        return nullptr;
      }
      break;
    }
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0)
      return fail(errno);
    if (so_error != 0) return fail(so_error);
  }
  // Left non-blocking: every read polls first, and a full send buffer
  // is waited out in write_all.
  return std::make_unique<PosixStream>(std::move(fd));
}

std::unique_ptr<TcpListener> tcp_listen_loopback(int backlog,
                                                 std::string* err) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  // Accepted sockets inherit this: until close_orderly, every close of one
  // resets, the system's own close of a killed process included, so a peer
  // never mistakes an end for an answer.
  linger l{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  // Every accepted connection's local end: asked once, not per connection.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  return std::make_unique<PosixListener>(std::move(fd), local);
}

}  // namespace zelk::platform
