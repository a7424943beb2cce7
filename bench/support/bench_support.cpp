/*
 * Measures and launches things for benchmarks. Latencies come from the steady clock, so wall-clock
 * changes don't disturb them, while CPU time is read from per-thread or per-process clocks. A
 * child is started with its output redirected, and its pid can then be passed to the CPU reading.
 * The functions keep no state between calls, and failures come back as -1, false or an empty or
 * shorter vector.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace zelk::bench {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Adding 0.5 before truncating rounds to the closest index: with 10 samples, p = 95 gives 0.95 *
  // 9 + 0.5 = 9.05, so index 9.
  auto i = static_cast<std::size_t>(p / 100.0 * (samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

namespace {
double clock_ms(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
}  // namespace

double thread_cpu_ms() { return clock_ms(CLOCK_THREAD_CPUTIME_ID); }

double process_cpu_ms(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  return clock_ms(clock);
}

pid_t spawn(const std::vector<std::string>& args, const ChildOutput& output,
            const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order added, so an out_fd of 2 is copied before stderr is
  // reopened below.
  if (output.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, output.out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (output.err_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, output.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // These arrays only borrow the strings' storage, and both need a closing null pointer. args must
  // hold at least the program name.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(),
                        env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc, not errno, goes to strerror.
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

std::vector<std::string> environment_with(const std::string& name,
                                          const std::string& value) {
  // The "=" keeps longer names apart: setting PATH leaves PATH_X alone.
  const std::string prefix = name + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0)
      env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::error_code ec;
  // An error from exists counts as not there yet. The check precedes the deadline test, so even a
  // zero limit looks once.
  while (!fs::exists(path, ec)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<double> loopback_floor_us(int count) {
  using namespace std::chrono_literals;
  std::string err;
  auto server = platform::tcp_listen_loopback(128, &err);
  if (!server) return {};
  // The ":0" fallback keeps stoi from throwing on missing digits.
  auto addr = server->local_address(&err).value_or(":0");
  auto port =
      static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    // One thread can play both ends because the kernel completes the connection into the listen
    // backlog before accept is called.
    auto c = platform::tcp_connect("127.0.0.1", port, 2s, &err);
    if (!c) continue;
    c->write_all("hello\n", 6, &err);
    server->wait_pending(1000);
    auto s = server->accept();
    if (!s) continue;
    char buf[16];
    s->read_some(buf, sizeof buf, Clock::now() + 1s, &err);
    us.push_back(micros_since(t0));
  }
  return us;
}

}  // namespace zelk::bench
