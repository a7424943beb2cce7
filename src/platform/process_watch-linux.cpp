// Other processes on Linux: /proc gives the process table, zombies and
// executables, and a pidfd holds a process while its end is awaited.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file name of the executable that /proc/<pid>/exe links to; a file
// replaced or removed since it was started still counts under its name.
std::optional<std::string> proc_exe_name(const std::string& pid) {
  auto exe = read_link("/proc/" + pid + "/exe");
  if (!exe) return std::nullopt;
  constexpr std::string_view deleted = " (deleted)";
  if (exe->size() > deleted.size() && exe->ends_with(deleted))
    exe->resize(exe->size() - deleted.size());
  return utf8_lossy(fs::path(*exe).filename().native());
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

namespace {

#ifdef SYS_pidfd_open
// Readable once the process has exited (a zombie included).
class PidfdWatch final : public ProcessWatch {
 public:
  PidfdWatch(UniqueFd fd, std::uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  bool wait_for_end(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {fd_.get(), POLLIN, 0};
      const int n = ::poll(
          &p, 1,
          static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return !process_alive(pid_);
    }
  }

 private:
  UniqueFd fd_;
  std::uint32_t pid_;
};
#endif

}  // namespace

std::unique_ptr<ProcessWatch> watch_process(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  if (pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.valid()) return std::make_unique<PidfdWatch>(std::move(fd), pid);
    if (errno == ESRCH) return std::make_unique<detail::PollingProcessWatch>(0);
  }
#endif
  // Kernels before 5.3, or a pidfd refused: ask by pid.
  return std::make_unique<detail::PollingProcessWatch>(pid);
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
      entry.exe_name = utf8_lossy(st->comm);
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

}  // namespace zelk::platform
