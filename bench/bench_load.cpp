// Load benchmark (Linux): many listeners of one home under traffic.
//
// Starts 64 zelk listeners (a quarter of them busy: no ".idle-ready", so
// their messages go to the spool), runs 16 sender threads for 30 s that send
// numbered messages to random listeners with deliver_message, and schedules
// alarms into random listeners throughout. Then the busy ones turn idle and
// everything sent must come out exactly once. Prints, each beside a floor
// measured in the same run:
//   - messages per second delivered (floor: bare loopback frames, same
//     number of sender threads),
//   - delivery latency p50/p99, send -> event line, idle recipients (floor:
//     bare loopback connect/write/accept/read),
//   - CPU per idle listener per minute (floor: a process doing the same file
//     checks and waiting on a listening socket at the same interval),
//   - the listeners' total resident memory (floor: as many floor processes),
//   - lost, duplicated and failed sends, lost alarms, and "database is
//     locked" errors (all must be 0),
// and runs PRAGMA integrity_check on every spool and the registry.
// Usage: bench_load [--quick]   (--quick: 16 listeners, 4 senders, 5 s)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/listener.h"
#include "common/nestory.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "zelk/new_alarm.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPollMs = 500;
// Each sender's pause between messages: a steady load rather than a flood,
// so latency shows the listener's work and not a queue of connections.
constexpr auto kSendGap = 5ms;

struct Config {
  int listeners = 64;
  int senders = 16;
  std::chrono::seconds traffic{30};
  std::chrono::seconds idle_window{30};
};

using zelk::bench::micros_since;
using zelk::bench::percentile;

double rss_mib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts a child with stdout to out_fd (or /dev/null) and stderr to
// err_path; ends the benchmark when it cannot.
pid_t spawn_process(const std::vector<std::string>& args, int out_fd,
                    const fs::path& err_path) {
  pid_t pid = zelk::bench::spawn(args, {out_fd, err_path});
  if (pid < 0) std::exit(1);
  return pid;
}

void stop_process(pid_t pid, const fs::path& stop_file) {
  if (!stop_file.empty()) std::ofstream(stop_file).flush();
  auto limit = Clock::now() + 10s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// ---- The floor process ------------------------------------------------------

// What an idle listener cannot avoid: the same file checks per cycle and a
// wait on a listening socket for the poll interval.
int floor_child(const fs::path& dir) {
  std::string err;
  auto socket = zelk::platform::tcp_listen_loopback(128, &err);
  if (!socket) return 1;
  // Joined to dir every cycle, as the names always were here.
  const zelk::PerchLayout perch(dir);
  const fs::path names[] = {zelk::alarm_file_in(dir, "floor").filename(),
                            perch.ready().filename(),
                            perch.stop().filename(),
                            perch.idle_ready().filename(),
                            perch.spool().filename(),
                            perch.spool_wal().filename(),
                            "plugins.json",
                            "signoff"};
  for (;;) {
    struct stat st {};
    for (const auto& n : names) (void)stat((dir / n).c_str(), &st);
    (void)socket->wait_pending(kPollMs);
  }
}

// ---- Floors measured in this process -----------------------------------------

struct Floors {
  double latency_p50 = 0, latency_p99 = 0, rate = 0;
};

Floors measure_floors(int senders, int readers) {
  Floors f;
  std::string err;
  std::vector<double> lat = zelk::bench::loopback_floor_us(300);
  f.latency_p50 = percentile(lat, 50);
  f.latency_p99 = percentile(lat, 99);

  // Rate: the same sender threads and pacing against as many reading
  // threads as there are listeners (each a listening socket).
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::vector<std::unique_ptr<zelk::platform::TcpListener>> servers;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < readers; ++i) {
    servers.push_back(zelk::platform::tcp_listen_loopback(128, &err));
    auto a = servers.back()->local_address(&err).value();
    ports.push_back(
        static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      std::string e;
      while (!stop) {
        if (!servers[i]->wait_pending(50)) continue;
        auto s = servers[i]->accept();
        char buf[64];
        if (s && s->read_some(buf, sizeof buf, Clock::now() + 1s, &e) > 0) {
          ++received;
        }
      }
    });
  }
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      std::string e;
      std::mt19937 rng(t);
      std::uniform_int_distribution<int> pick(0, readers - 1);
      while (!stop) {
        auto c =
            zelk::platform::tcp_connect("127.0.0.1", ports[pick(rng)], 2s, &e);
        if (c) c->write_all("frame-of-a-message\n", 19, &e);
        std::this_thread::sleep_for(kSendGap);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  long before = received;
  std::this_thread::sleep_for(3s);
  f.rate = (received - before) / 3.0;
  stop = true;
  for (auto& t : threads) t.join();
  return f;
}

// ---- Listeners and their output ---------------------------------------------

struct Listener {
  std::string id;
  pid_t pid = -1;
  int fd = -1;
  std::string buf;
  fs::path err_path;
  bool busy = false;
};

// What came out on the listeners' standard output.
struct Seen {
  std::mutex mu;
  std::vector<int> message_count;
  std::vector<double> message_at_us;  // since the run's start
  std::map<int, int> alarm_count;
};

// Reads every listener's stdout until stop; records "load-<n>" and
// "alarm-<n>" event lines.
void read_outputs(std::vector<Listener>& ls, Seen& seen, Clock::time_point t0,
                  const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (auto& l : ls) fds.push_back({l.fd, POLLIN, 0});
  while (!stop) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    double now = micros_since(t0);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char tmp[65536];
      ssize_t n = read(fds[i].fd, tmp, sizeof tmp);
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      auto& buf = ls[i].buf;
      buf.append(tmp, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard lock(seen.mu);
        if (auto at = line.find(">load-"); at != std::string::npos) {
          int k = std::atoi(line.c_str() + at + 6);
          if (k >= 0 && k < static_cast<int>(seen.message_count.size())) {
            if (seen.message_count[k]++ == 0) seen.message_at_us[k] = now;
          }
        } else if (auto at2 = line.find("alarm-"); at2 != std::string::npos) {
          ++seen.alarm_count[std::atoi(line.c_str() + at2 + 6)];
        }
      }
    }
  }
}

int count_locked_in(const fs::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("database is locked") != std::string::npos) ++n;
  }
  return n;
}

std::string integrity_of(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(h);
    return "cannot open";
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::string result = "no result";
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return result;
}

int run(const Config& cfg, const std::string& self) {
  const auto nestory = zelk::nestory_dir();
  std::printf(
      "load: %d listeners (%d busy), %d senders for %llds, alarms "
      "throughout, poll_ms %d\n",
      cfg.listeners, cfg.listeners / 4, cfg.senders,
      static_cast<long long>(cfg.traffic.count()), kPollMs);
  std::fflush(stdout);
  Floors floors = measure_floors(cfg.senders, cfg.listeners);

  // Listeners.
  std::vector<Listener> ls(cfg.listeners);
  for (int i = 0; i < cfg.listeners; ++i) {
    auto& l = ls[i];
    char name[16];
    std::snprintf(name, sizeof name, "L%02d", i);
    l.id = name;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    l.err_path = nestory.parent_path() / (l.id + ".err");
    l.pid = spawn_process({ZELK_EXE_PATH, "poll", l.id, "--force", "--poll-ms",
                           std::to_string(kPollMs)},
                          fds[1], l.err_path);
    close(fds[1]);
    l.fd = fds[0];
  }
  for (auto& l : ls) {
    auto idle = zelk::PerchLayout(zelk::perch_dir(l.id)).idle_ready();
    auto limit = Clock::now() + 60s;
    while (!fs::exists(idle) && Clock::now() < limit)
      std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < cfg.listeners / 4; ++i) {
    ls[i].busy = true;
    fs::remove(zelk::PerchLayout(zelk::perch_dir(ls[i].id)).idle_ready());
  }

  const auto t0 = Clock::now();
  Seen seen;
  constexpr int kMaxMessages = 1 << 21;
  seen.message_count.assign(kMaxMessages, 0);
  seen.message_at_us.assign(kMaxMessages, 0);
  std::vector<double> sent_at_us(kMaxMessages, 0);
  std::vector<int> sent_to(kMaxMessages, -1);
  std::atomic<bool> stop_reading{false};
  std::thread reader([&] { read_outputs(ls, seen, t0, stop_reading); });

  // Traffic: senders and alarms.
  std::atomic<int> next_seq{0};
  std::atomic<int> failed{0}, locked{0}, spooled{0};
  std::atomic<bool> stop_traffic{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < cfg.senders; ++s) {
    senders.emplace_back([&, s] {
      std::mt19937 rng(1234 + s);
      std::uniform_int_distribution<int> pick(0, cfg.listeners - 1);
      while (!stop_traffic) {
        int k = next_seq++;
        if (k >= kMaxMessages) break;
        int to = pick(rng);
        sent_to[k] = to;
        sent_at_us[k] = micros_since(t0);
        auto d = zelk::deliver_message(ls[to].id, "bench",
                                       "load-" + std::to_string(k));
        if (d.detail.find("database is locked") != std::string::npos) ++locked;
        if (d.outcome == zelk::DeliveryOutcome::Failed) {
          ++failed;
          sent_to[k] = -2;
        } else if (d.outcome == zelk::DeliveryOutcome::Spooled) {
          ++spooled;
        }
        std::this_thread::sleep_for(kSendGap);
      }
    });
  }
  std::vector<std::int64_t> alarm_due;
  std::thread alarms([&] {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> pick(0, cfg.listeners - 1);
    std::uniform_int_distribution<int> ahead(1, 3);
    while (!stop_traffic) {
      int k = static_cast<int>(alarm_due.size());
      std::int64_t due = zelk::now_secs() + ahead(rng);
      zelk::schedule_pulse(ls[pick(rng)].id, due, "alarm-" + std::to_string(k));
      alarm_due.push_back(due);
      std::this_thread::sleep_for(250ms);
    }
  });
  std::this_thread::sleep_for(cfg.traffic);
  stop_traffic = true;
  for (auto& t : senders) t.join();
  alarms.join();
  const double traffic_s =
      std::chrono::duration<double>(Clock::now() - t0).count();
  const int sent = std::min(next_seq.load(), kMaxMessages);

  // Everything still queued comes out once the busy listeners turn idle
  // (after the last alarm is due).
  std::int64_t last_due = alarm_due.empty() ? 0 : alarm_due.back();
  while (zelk::now_secs() <= last_due) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPollMs));
  for (auto& l : ls) {
    if (l.busy) {
      std::ofstream(zelk::PerchLayout(zelk::perch_dir(l.id)).idle_ready())
          .flush();
    }
  }
  auto all_seen = [&] {
    std::lock_guard lock(seen.mu);
    for (int k = 0; k < sent; ++k) {
      if (sent_to[k] >= 0 && seen.message_count[k] == 0) return false;
    }
    return seen.alarm_count.size() >= alarm_due.size();
  };
  auto limit = Clock::now() + 60s;
  while (!all_seen() && Clock::now() < limit) std::this_thread::sleep_for(50ms);

  // Idle cost: no traffic, beside floor processes doing the same checks.
  std::this_thread::sleep_for(5s);  // past the spool's settle time
  std::vector<pid_t> floor_pids;
  const int n_floor = std::min(cfg.listeners, 8);
  for (int i = 0; i < n_floor; ++i) {
    auto dir = zelk::perch_dir(ls[i].id);
    floor_pids.push_back(
        spawn_process({self, "--floor-child", dir.string()}, -1, "/dev/null"));
  }
  std::this_thread::sleep_for(1s);
  std::vector<double> cpu0, floor0;
  for (auto& l : ls) cpu0.push_back(zelk::bench::process_cpu_ms(l.pid));
  for (auto p : floor_pids) floor0.push_back(zelk::bench::process_cpu_ms(p));
  std::this_thread::sleep_for(cfg.idle_window);
  const double minutes = cfg.idle_window.count() / 60.0;
  double cpu = 0, floor_cpu = 0, rss = 0, floor_rss = 0;
  for (size_t i = 0; i < ls.size(); ++i) {
    cpu += (zelk::bench::process_cpu_ms(ls[i].pid) - cpu0[i]) / minutes;
    rss += rss_mib_of(ls[i].pid);
  }
  for (size_t i = 0; i < floor_pids.size(); ++i) {
    floor_cpu +=
        (zelk::bench::process_cpu_ms(floor_pids[i]) - floor0[i]) / minutes;
    floor_rss += rss_mib_of(floor_pids[i]);
  }
  cpu /= ls.size();
  floor_cpu /= floor_pids.size();
  floor_rss = floor_rss / floor_pids.size() * ls.size();
  for (auto p : floor_pids) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }

  for (auto& l : ls) {
    std::ofstream(zelk::PerchLayout(zelk::perch_dir(l.id)).stop()).flush();
  }
  for (auto& l : ls) stop_process(l.pid, {});
  stop_reading = true;
  reader.join();

  // Tally.
  int lost = 0, duplicated = 0, delivered = 0, alarms_lost = 0, alarms_dup = 0;
  std::vector<double> latency;
  for (int k = 0; k < sent; ++k) {
    if (sent_to[k] < 0) continue;
    int c = seen.message_count[k];
    if (c == 0) ++lost;
    if (c > 1) duplicated += c - 1;
    if (c > 0) ++delivered;
    if (c > 0 && !ls[sent_to[k]].busy) {
      latency.push_back(seen.message_at_us[k] - sent_at_us[k]);
    }
  }
  for (size_t k = 0; k < alarm_due.size(); ++k) {
    auto it = seen.alarm_count.find(static_cast<int>(k));
    if (it == seen.alarm_count.end()) {
      ++alarms_lost;
    } else if (it->second > 1) {
      alarms_dup += it->second - 1;
    }
  }
  int locked_total = locked;
  for (auto& l : ls) locked_total += count_locked_in(l.err_path);
  int bad_integrity = 0;
  std::string first_bad;
  std::vector<fs::path> dbs{zelk::registry_in(nestory)};
  for (auto& l : ls)
    dbs.push_back(zelk::PerchLayout(zelk::perch_dir(l.id)).spool());
  for (const auto& db : dbs) {
    auto r = integrity_of(db);
    if (r != "ok") {
      if (!bad_integrity++) first_bad = db.string() + ": " + r;
    }
  }

  std::printf(
      "                                               zelk        floor\n");
  std::printf(
      "  messages delivered per second          %10.0f   %10.0f  (bare loopback frames, same senders and pacing)\n",
      delivered / traffic_s, floors.rate);
  std::printf(
      "  latency p50, idle recipient (us)       %10.1f   %10.1f  (bare loopback connect/write/accept/read)\n",
      percentile(latency, 50), floors.latency_p50);
  std::printf("  latency p99, idle recipient (us)       %10.1f   %10.1f\n",
              percentile(latency, 99), floors.latency_p99);
  std::printf(
      "  CPU per idle listener (ms per minute)  %10.1f   %10.1f  (same file checks + socket wait)\n",
      cpu, floor_cpu);
  std::printf(
      "  resident memory, all listeners (MiB)   %10.1f   %10.1f  (as many floor processes)\n",
      rss, floor_rss);
  std::printf("  sent %d (%d direct, %d spooled by the sender), alarms %zu\n",
              sent, sent - spooled - failed, spooled.load(), alarm_due.size());
  bool pass = lost == 0 && duplicated == 0 && failed == 0 &&
              locked_total == 0 && alarms_lost == 0 && alarms_dup == 0 &&
              bad_integrity == 0;
  std::printf(
      "  lost %d, duplicated %d, failed %d, \"database is locked\" %d, "
      "alarms lost %d, alarms duplicated %d (all must be 0)\n",
      lost, duplicated, failed.load(), locked_total, alarms_lost, alarms_dup);
  std::printf("  integrity_check: %zu databases, %d not ok%s%s\n", dbs.size(),
              bad_integrity, bad_integrity ? ": " : "", first_bad.c_str());
  std::printf("  %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--floor-child") == 0) {
    return floor_child(argv[2]);
  }
  Config cfg;
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
    cfg.listeners = 16;
    cfg.senders = 4;
    cfg.traffic = 5s;
    cfg.idle_window = 10s;
  }
  auto home =
      fs::temp_directory_path() / ("zelk-load-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("DRAV_HOME", home.c_str(), 1);
  setenv("USERPROFILE", home.c_str(), 1);
  unsetenv("DRAV_TRACE");
  signal(SIGPIPE, SIG_IGN);
  auto self = zelk::platform::current_exe_path();
  int status = run(cfg, self ? self->string() : argv[0]);
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
