// Hand-off check benchmark (Linux): the idle CPU time of a listener whose
// profile holds a 64 KiB installed-plugins file naming the running
// executable, beside the same listener without the file (the floor), both
// measured over the same window. Also prints what parsing that file on every
// cycle would cost instead.
// Usage: bench_handoff [--quick]   (--quick: 10 s window instead of 60 s)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/nestory.h"
#include "common/successor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPollMs = 500;

// A zelk listener with its own USERPROFILE; output goes to /dev/null.
class Listener {
 public:
  Listener(const std::string& id, const fs::path& profile) : id_(id) {
    pid_ = zelk::bench::spawn(
        {ZELK_EXE_PATH, "poll", id_, "--force", "--poll-ms",
         std::to_string(kPollMs)},
        {}, zelk::bench::environment_with("USERPROFILE", profile.string()));
    if (pid_ < 0) std::exit(1);
    zelk::bench::wait_for_file(
        zelk::PerchLayout(zelk::perch_dir(id_)).idle_ready(), 20s);
  }
  ~Listener() {
    std::FILE* f =
        std::fopen(zelk::PerchLayout(zelk::perch_dir(id_)).stop().c_str(), "w");
    if (f) std::fclose(f);
    int status;
    waitpid(pid_, &status, 0);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // CPU time used so far, in milliseconds; -1 once it has ended (a hand-off
  // or a crash would spoil the figure).
  double cpu_ms() const {
    int status;
    if (waitpid(pid_, &status, WNOHANG) != 0) return -1;
    return zelk::bench::process_cpu_ms(pid_);
  }

 private:
  std::string id_;
  pid_t pid_ = -1;
};

// About 64 KiB of installed-plugins JSON: many other plugins, then ours.
std::string plugins_text(const fs::path& install_dir) {
  std::string text = R"({"version":2,"plugins":{)";
  for (int i = 0; text.size() < 64 * 1024 - 200; ++i) {
    text +=
        "\"filler-" + std::to_string(i) +
        R"(@market":[{"scope":"user","installPath":"/opt/plugins/filler/1.0.)" +
        std::to_string(i) +
        R"(","version":"1.0.0","gitCommitSha":"0123456789abcdef"}],)";
  }
  text += R"("drav@hubfold":[{"scope":"user","installPath":")" +
          install_dir.string() + R"(","version":")" ZELK_VERSION R"("}]}})";
  return text;
}

using zelk::bench::thread_cpu_ms;

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  auto span = quick ? 10s : 60s;
  auto root = fs::temp_directory_path() /
              ("zelk-bench-handoff-" + std::to_string(getpid()));
  fs::path home = root / "home", bare = root / "bare",
           with_file = root / "with-file";
  fs::create_directories(home);
  fs::create_directories(bare);
  fs::path plugins =
      with_file / ".claude" / "plugins" / "installed_plugins.json";
  fs::create_directories(plugins.parent_path());
  std::string text = plugins_text(fs::path(ZELK_EXE_PATH).parent_path());
  if (!zelk::write_atomically(plugins, text)) return 1;
  setenv("DRAV_HOME", home.c_str(), 1);
  unsetenv("DRAV_TRACE");
  unsetenv("ZELK_UNDER_WRAPPER");
  unsetenv("ZELK_HANDOFF_CHILD");
  signal(SIGPIPE, SIG_IGN);

  // What the mend saves: reading and parsing the file on every cycle.
  setenv("USERPROFILE", with_file.c_str(), 1);
  int cycles = 60 * 1000 / kPollMs;
  double start = thread_cpu_ms();
  for (int i = 0; i < cycles; ++i) {
    auto t = zelk::read_file(plugins);
    if (!t || !zelk::install_path_from_json(t.value())) return 1;
  }
  double parse_per_minute = thread_cpu_ms() - start;

  // The per-cycle check itself, in this process: what the file adds.
  auto per_call_us = [](const fs::path& profile) {
    setenv("USERPROFILE", profile.c_str(), 1);
    constexpr int kCalls = 20000;
    double t0 = thread_cpu_ms();
    for (int i = 0; i < kCalls; ++i) {
      auto installed = zelk::find_installed_listener();
      if (installed) (void)zelk::same_executable(*installed, *installed);
    }
    return (thread_cpu_ms() - t0) * 1000.0 / kCalls;
  };
  double check_bare = per_call_us(bare), check_file = per_call_us(with_file);
  std::printf(
      "per-cycle check (us per call): no file %.2f | 64 KiB file, cached %.2f\n",
      check_bare, check_file);

  std::printf(
      "idle CPU (ms per minute, poll_ms %d, %llds window, %zu-byte installed-plugins file)\n",
      kPollMs, static_cast<long long>(span.count()), text.size());
  // Rounds with fresh pairs, started in alternating order, so that the
  // noise of a busy machine falls on both sides alike.
  const int rounds = quick ? 2 : 6;
  const auto round_span = span / rounds;
  double floor_ms = 0, with_ms = 0;
  bool spoiled = false;
  for (int r = 0; r < rounds && !spoiled; ++r) {
    std::string n = std::to_string(r);
    std::unique_ptr<Listener> a, b;
    if (r % 2 == 0) {
      a = std::make_unique<Listener>("bench-handoff-bare-" + n, bare);
      b = std::make_unique<Listener>("bench-handoff-file-" + n, with_file);
    } else {
      b = std::make_unique<Listener>("bench-handoff-file-" + n, with_file);
      a = std::make_unique<Listener>("bench-handoff-bare-" + n, bare);
    }
    std::this_thread::sleep_for(1s);  // start-up is not idle cost
    double a0 = a->cpu_ms(), b0 = b->cpu_ms();
    std::this_thread::sleep_for(round_span);
    double a1 = a->cpu_ms(), b1 = b->cpu_ms();
    spoiled = a0 < 0 || a1 < 0 || b0 < 0 || b1 < 0;
    floor_ms += a1 - a0;
    with_ms += b1 - b0;
  }
  double floor = spoiled ? -1 : floor_ms * 60.0 / span.count();
  double with = spoiled ? -1 : with_ms * 60.0 / span.count();
  bool pass = floor > 0 && with >= 0 && with <= floor * 1.10;
  std::printf("  no installed-plugins file (floor)          %7.1f\n", floor);
  std::printf(
      "  file naming the running executable         %7.1f   %+.1f%%, target <= +10%%: %s\n",
      with, floor > 0 ? (with / floor - 1) * 100 : 0.0, pass ? "PASS" : "MISS");
  std::printf("  (reading and parsing it every cycle would add %.1f)\n",
              parse_per_minute);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
