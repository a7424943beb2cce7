// Start-up benchmark (Linux): how long a listener started inside a git
// repository takes from process start until its registry row exists, beside
// the floor measured in the same run: three bare git runs in the same
// directory. Target: at most the floor plus 15 ms.
// Usage: [TMPDIR=dir] bench_startup [--quick]   (--quick: 5 rounds, not 25)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/nestory.h"
#include "common/registry.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using zelk::bench::percentile;

// Output of every child goes to /dev/null.
using zelk::bench::spawn;

int finish(pid_t pid) {
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  return pid > 0 && finish(pid) == 0;
}

// Three bare git runs in dir, one after the other.
double git_floor_ms(const std::string& dir) {
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) {
    pid_t pid =
        spawn({"git", "-C", dir, "symbolic-ref", "--short", "-q", "HEAD"});
    if (pid < 0 || finish(pid) != 0) {
      std::fprintf(stderr, "git failed in %s\n", dir.c_str());
      std::exit(1);
    }
  }
  return ms_since(t0);
}

// Process start until the registry row of id exists; the listener is then
// stopped through its ".stop" marker. Without git the listener finds no git
// on its PATH: what remains is its own start-up work.
double startup_ms(const std::string& id, const fs::path& nestory,
                  bool with_git = true) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  if (!with_git) setenv("PATH", "/nonexistent", 1);
  auto t0 = Clock::now();
  pid_t pid = spawn({ZELK_EXE_PATH, "poll", id, "--poll-ms", "100"});
  setenv("PATH", path.c_str(), 1);
  if (pid < 0) std::exit(1);
  while (!zelk::lookup_agent_address(id, nestory)) {
    if (ms_since(t0) > 20000) {
      std::fprintf(stderr, "listener %s never registered\n", id.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(200us);
  }
  double took = ms_since(t0);
  std::FILE* stop = std::fopen(zelk::perch_in(nestory, id).stop().c_str(), "w");
  if (stop) std::fclose(stop);
  if (finish(pid) != 0)
    std::fprintf(stderr, "listener %s did not stop cleanly\n", id.c_str());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 5 : 25;

  // $TMPDIR picks the file system (the home's SQLite files sync there).
  std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                     "/zelk-bench-startup-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path repo = root / "tool";
  fs::create_directories(repo / "src");
  setenv("DRAV_HOME", (root / "home").c_str(), 1);
  unsetenv("DRAV_TRACE");
  if (!run({"git", "-C", repo.string(), "init", "-q", "-b", "main"}) ||
      !run({"git", "-C", repo.string(), "remote", "add", "origin",
            "https://example.invalid/team/other.git"})) {
    std::fprintf(stderr,
                 "cannot prepare a git repository (is git installed?)\n");
    return 1;
  }
  // The listener looks at its working directory, which it inherits.
  fs::current_path(repo / "src");
  const fs::path nestory = zelk::nestory_dir();

  // Warm-up of both, so the first cold start of each does not count.
  git_floor_ms(repo.string());
  startup_ms("warm", nestory);

  std::vector<double> floor, startup, without_git;
  for (int i = 0; i < rounds; ++i) {
    floor.push_back(git_floor_ms((repo / "src").string()));
    startup.push_back(startup_ms("b" + std::to_string(i), nestory));
    without_git.push_back(startup_ms("n" + std::to_string(i), nestory, false));
  }

  double floor_med = percentile(floor, 50),
         startup_med = percentile(startup, 50);
  double target = floor_med + 15;
  std::printf("start-up to registered inside a git repository (%d rounds)\n",
              rounds);
  std::printf("  floor: three bare git runs  median %7.2f ms  p90 %7.2f ms\n",
              floor_med, percentile(floor, 90));
  std::printf("  listener start-up           median %7.2f ms  p90 %7.2f ms\n",
              startup_med, percentile(startup, 90));
  std::printf("  (reference: without git      median %7.2f ms  p90 %7.2f ms)\n",
              percentile(without_git, 50), percentile(without_git, 90));
  std::printf("  target: floor + 15 ms     = %7.2f ms  -> %s\n", target,
              startup_med <= target ? "met" : "MISSED");

  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(root, ec);
  return startup_med <= target ? 0 : 2;
}
