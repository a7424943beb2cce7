// Listener benchmark (Linux): runs the real zelk executable and prints, side
// by side with floors measured in the same run,
//   1. alarm lag: due second's start -> alarm event line on stdout,
//   2. delivery latency: deliver_message() -> event line on stdout, back to
//      back and with a pause between messages, beside a bare receiver in
//      another process, in rounds that take the floors and zelk in turn,
//   3. idle CPU time per minute, on an empty spool and on one holding 10,000
//      delivered rows.
// Usage: bench_listener [--quick | --idle S | --delivery N] [--against EXE]
//   --quick        10 s idle runs, 10 alarms, 50 messages
//   --idle S       only the idle CPU time, in runs of S seconds
//   --delivery N   only the delivery latency, with N messages per row
//   --against EXE  with --idle or --delivery: also another zelk executable
//                  (an earlier build), its messages interleaved with this
//                  build's in every round, or idle in the same window
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "common/spool.h"
#include "common/successor.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "zelk/new_alarm.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using zelk::bench::percentile;
using zelk::bench::thread_cpu_ms;

double wall_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A zelk listener child whose stdout is a pipe we read line by line.
class ListenerChild {
 public:
  ListenerChild(const std::string& id, int poll_ms,
                const std::string& exe = ZELK_EXE_PATH)
      : id_(id) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = zelk::bench::spawn(
        {exe, "poll", id_, "--force", "--poll-ms", std::to_string(poll_ms)},
        {fds[1], {}});
    if (pid_ < 0) std::exit(1);
    close(fds[1]);
    fd_ = fds[0];
    zelk::bench::wait_for_file(
        zelk::PerchLayout(zelk::perch_dir(id_)).idle_ready(), 20s);
  }
  ~ListenerChild() { stop(); }

  // Next line from stdout, or "" after timeout.
  std::string read_line(std::chrono::milliseconds timeout) {
    auto limit = Clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - Clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // CPU time the listener has used so far, in milliseconds.
  double cpu_ms() const { return zelk::bench::process_cpu_ms(pid_); }

  // Stops the listener and returns its CPU time in milliseconds.
  double stop() {
    if (pid_ <= 0) return 0;
    std::FILE* f =
        std::fopen(zelk::PerchLayout(zelk::perch_dir(id_)).stop().c_str(), "w");
    if (f) std::fclose(f);
    int status = 0;
    rusage ru{};
    auto limit = Clock::now() + 10s;
    pid_t r = 0;
    while ((r = wait4(pid_, &status, WNOHANG, &ru)) == 0 &&
           Clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    if (r == 0) {
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &ru);
    }
    pid_ = -1;
    close(fd_);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  }

 private:
  std::string id_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

void alarm_lag(int count) {
  // Floors: a bare timed wait for the due second, and the same wait computed
  // with whole-second arithmetic (d = epoch - now_secs seconds from now).
  std::vector<double> bare, whole, lag;
  for (int i = 0; i < count; ++i) {
    std::int64_t due = zelk::now_secs() + 1;
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::seconds(due)));
    bare.push_back(wall_now_ms() - due * 1000.0);
    // Whole-second arithmetic from a random point inside a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * i % 1000));
    std::int64_t due2 = zelk::now_secs() + 1;
    auto d = due2 - zelk::now_secs();
    std::this_thread::sleep_for(std::chrono::seconds(d));
    whole.push_back(wall_now_ms() - due2 * 1000.0);
  }

  ListenerChild child("bench-alarm", 500);
  std::int64_t base = zelk::now_secs() + 2;
  for (int i = 0; i < count; ++i) {
    zelk::schedule_pulse("bench-alarm", base + i, "lag-" + std::to_string(i));
  }
  for (int seen = 0; seen < count;) {
    std::string line = child.read_line(10s);
    double t = wall_now_ms();
    if (line.empty()) break;
    auto pos = line.find(">lag-");
    if (pos == std::string::npos) continue;
    int i = std::stoi(line.substr(pos + 5));
    lag.push_back(t - (base + i) * 1000.0);
    ++seen;
  }
  child.stop();
  std::printf("alarm lag (ms, %d alarms, poll_ms 500)        p50      p99\n",
              count);
  std::printf("  bare timed wait (floor)                  %7.2f  %7.2f\n",
              percentile(bare, 50), percentile(bare, 99));
  std::printf("  whole-second arithmetic                  %7.2f  %7.2f\n",
              percentile(whole, 50), percentile(whole, 99));
  std::printf(
      "  zelk listener                            %7.2f  %7.2f   target p99 <= 10 ms: %s\n",
      percentile(lag, 50), percentile(lag, 99),
      (lag.size() == size_t(count) && percentile(lag, 99) <= 10) ? "PASS"
                                                                 : "MISS");
}

// The pause between messages of the paced runs: the receiver has finished
// its cycle and sleeps in its wait when the next message comes.
constexpr std::chrono::milliseconds kPause{5};

// Floors and zelk are measured in turn, a block of each per round, so that
// a change in the machine's speed during the run moves them alike.
constexpr int kRounds = 10;

std::uint16_t port_of(zelk::platform::TcpListener& listener) {
  std::string err;
  auto addr = listener.local_address(&err).value_or(":0");
  return static_cast<std::uint16_t>(
      std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A bare receiver in another process that prints a line before its close,
// as a listener does: what crossing processes (wake-ups on both sides, the
// pipe) costs before any work of zelk's.
class BareReceiver {
 public:
  BareReceiver() {
    std::string err;
    auto receiver = zelk::platform::tcp_listen_loopback(128, &err);
    if (!receiver || pipe(out_) != 0) std::abort();
    port_ = port_of(*receiver);
    pid_ = fork();
    if (pid_ == 0) {
      close(out_[0]);
      for (;;) {
        if (!receiver->wait_pending(1000)) continue;
        auto s = receiver->accept();
        if (!s) continue;
        char buf[256];
        s->read_some(buf, sizeof buf, Clock::now() + 1s, &err);
        if (write(out_[1], "event\n", 6) != 6) _exit(1);
        s->close_orderly(&err);
      }
    }
    close(out_[1]);
  }
  ~BareReceiver() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_[0]);
  }
  double cpu_ms() const { return zelk::bench::process_cpu_ms(pid_); }

  // One message: connect, write a frame, half-close, wait for the close and
  // the printed line. Its latency in µs, or a negative number on failure.
  double exchange() {
    std::string err;
    auto t0 = Clock::now();
    auto c = zelk::platform::tcp_connect("127.0.0.1", port_, 2s, &err);
    if (!c) return -1;
    c->write_all("\0\0\0\x06hello\n", 10, &err);
    c->shutdown_write(&err);
    char buf[16];
    c->read_some(buf, sizeof buf, Clock::now() + 1s, &err);
    pollfd p{out_[0], POLLIN, 0};
    poll(&p, 1, 1000);
    if (read(out_[0], buf, sizeof buf) <= 0) return -1;
    return zelk::bench::micros_since(t0);
  }

 private:
  pid_t pid_ = -1;
  int out_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// Latencies of `count` in-process exchanges that also wait for the close a
// sender takes as its acknowledgement (half-close, the receiver's close, end
// of stream at the sender).
std::vector<double> ack_floor_us(zelk::platform::TcpListener& server,
                                 int count) {
  std::string err;
  const auto port = port_of(server);
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto c = zelk::platform::tcp_connect("127.0.0.1", port, 2s, &err);
    if (!c) continue;
    c->write_all("hello\n", 6, &err);
    c->shutdown_write(&err);
    server.wait_pending(1000);
    auto s = server.accept();
    if (!s) continue;
    char buf[16];
    s->read_some(buf, sizeof buf, Clock::now() + 1s, &err);
    s.reset();
    c->read_some(buf, sizeof buf, Clock::now() + 1s, &err);
    us.push_back(zelk::bench::micros_since(t0));
  }
  return us;
}

struct Series {
  std::vector<double> all;
  std::vector<double> round;  // the current round's
  void add(double us) {
    if (us < 0) return;
    all.push_back(us);
    round.push_back(us);
  }
  double p50() const { return percentile(all, 50); }
  double p99() const { return percentile(all, 99); }
};

void append(Series& series, const std::vector<double>& us) {
  for (double v : us) series.add(v);
}

// The per-round ratios of two series' p50s: median, lowest, highest.
std::string ratio_spread(const std::vector<double>& ratios) {
  char text[96];
  std::snprintf(text, sizeof text, "per round %.1fx (%.1fx..%.1fx)",
                percentile(ratios, 50),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  return text;
}

void delivery(int count, const std::string& against) {
  const int per_round = std::max(1, count / kRounds);
  count = per_round * kRounds;
  std::string err;
  auto server = zelk::platform::tcp_listen_loopback(128, &err);
  if (!server) std::abort();
  BareReceiver receiver;
  ListenerChild child("bench-deliver", 500);
  std::optional<ListenerChild> other;
  if (!against.empty()) other.emplace("bench-against", 500, against);
  // A listener that has been idle a while: its spool's files are settled.
  std::this_thread::sleep_for(4s);

  // Floors: bare loopback connect-write-accept-read in this process, the
  // same waiting for the acknowledgement, and the bare receiver process.
  Series floor, ack, process, zelk_direct, paced_process, paced_zelk;
  Series other_direct, paced_other;
  std::vector<double> zelk_ratio, process_ratio, paced_ratio;
  std::vector<double> other_ratio, paced_other_ratio;
  // CPU time per back-to-back message: the receiving process's, and the
  // sending thread's (connect, write, wait, read the line).
  double receiver_cpu = 0, sender_floor_cpu = 0, zelk_cpu = 0, sender_cpu = 0;
  int sent = 0;
  auto send_to = [&](ListenerChild& to, const char* id) -> double {
    auto t0 = Clock::now();
    auto d = zelk::deliver_message(id, "bench", "m" + std::to_string(sent++));
    std::string line = to.read_line(5s);
    if (d.outcome != zelk::DeliveryOutcome::Direct || line.empty()) return -1;
    return zelk::bench::micros_since(t0);
  };
  auto send_one = [&] { return send_to(child, "bench-deliver"); };
  auto send_other = [&] { return send_to(*other, "bench-against"); };
  for (int r = 0; r < kRounds; ++r) {
    for (Series* s : {&floor, &process, &zelk_direct, &paced_process,
                      &paced_zelk, &other_direct, &paced_other})
      s->round.clear();
    append(floor, zelk::bench::loopback_floor_us(per_round));
    append(ack, ack_floor_us(*server, per_round));

    double cpu0 = receiver.cpu_ms(), self0 = thread_cpu_ms();
    for (int i = 0; i < per_round; ++i) process.add(receiver.exchange());
    receiver_cpu += receiver.cpu_ms() - cpu0;
    sender_floor_cpu += thread_cpu_ms() - self0;

    cpu0 = child.cpu_ms(), self0 = thread_cpu_ms();
    for (int i = 0; i < per_round; ++i) zelk_direct.add(send_one());
    zelk_cpu += child.cpu_ms() - cpu0;
    sender_cpu += thread_cpu_ms() - self0;
    if (other) {
      for (int i = 0; i < per_round; ++i) other_direct.add(send_other());
    }

    for (int i = 0; i < per_round; ++i) {
      std::this_thread::sleep_for(kPause);
      paced_process.add(receiver.exchange());
      std::this_thread::sleep_for(kPause);
      paced_zelk.add(send_one());
      if (other) {
        std::this_thread::sleep_for(kPause);
        paced_other.add(send_other());
      }
    }
    if (other) {
      other_ratio.push_back(percentile(zelk_direct.round, 50) /
                            percentile(other_direct.round, 50));
      paced_other_ratio.push_back(percentile(paced_zelk.round, 50) /
                                  percentile(paced_other.round, 50));
    }
    const double f = percentile(floor.round, 50);
    zelk_ratio.push_back(percentile(zelk_direct.round, 50) / f);
    process_ratio.push_back(percentile(process.round, 50) / f);
    paced_ratio.push_back(percentile(paced_zelk.round, 50) / f);
  }
  const double to_us_per_message = 1000.0 / count;

  // What a user's agent pays: `zelk send` is a new process per message.
  // Beside it, the start and exit of a process that does nothing.
  std::vector<double> true_us, send_us;
  const int spawns = std::max(20, count / 10);
  for (int i = 0; i < spawns; ++i) {
    auto t0 = Clock::now();
    int status = 0;
    pid_t p = zelk::bench::spawn({"true"});
    if (p < 0 || waitpid(p, &status, 0) != p) break;
    true_us.push_back(zelk::bench::micros_since(t0));
    t0 = Clock::now();
    p = zelk::bench::spawn(
        {ZELK_EXE_PATH, "send", "bench-deliver", "s" + std::to_string(i)});
    if (p < 0 || waitpid(p, &status, 0) != p) break;
    std::string line = child.read_line(5s);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !line.empty()) {
      send_us.push_back(zelk::bench::micros_since(t0));
    }
  }
  child.stop();
  if (other) other->stop();
  const double f50 = floor.p50();
  std::printf(
      "delivery latency (us, %d messages in %d interleaved rounds)  p50       p99\n",
      count, kRounds);
  std::printf("  bare loopback connect/write/accept/read  %8.1f  %8.1f\n", f50,
              floor.p99());
  std::printf("  the same, waiting for the close (ack)    %8.1f  %8.1f\n",
              ack.p50(), ack.p99());
  std::printf(
      "  bare receiver process (read, print, close) %6.1f  %8.1f   %.1fx floor, %s\n",
      process.p50(), process.p99(), process.p50() / f50,
      ratio_spread(process_ratio).c_str());
  std::printf(
      "  deliver_message -> event line            %8.1f  %8.1f   %.1fx floor, %s (%.1fx the receiver process), target <= 3x: %s\n",
      zelk_direct.p50(), zelk_direct.p99(), zelk_direct.p50() / f50,
      ratio_spread(zelk_ratio).c_str(), zelk_direct.p50() / process.p50(),
      (zelk_direct.all.size() == size_t(count) && zelk_direct.p50() <= 3 * f50)
          ? "PASS"
          : "MISS");
  std::printf(
      "  CPU per message (us), back to back: receiver process %.1f, zelk %.1f; sender %.1f beside %.1f\n",
      receiver_cpu * to_us_per_message, zelk_cpu * to_us_per_message,
      sender_cpu * to_us_per_message, sender_floor_cpu * to_us_per_message);
  std::printf(
      "  a process per message (%d runs), start to exit and event line:\n",
      spawns);
  std::printf("  bare process (true)                      %8.1f  %8.1f\n",
              percentile(true_us, 50), percentile(true_us, 99));
  std::printf(
      "  zelk send                                %8.1f  %8.1f   %.2fx the bare process (%zu of %d delivered)\n",
      percentile(send_us, 50), percentile(send_us, 99),
      percentile(send_us, 50) / percentile(true_us, 50), send_us.size(),
      spawns);
  std::printf(
      "  with %lld ms between messages, so that the receiver waits in its poll:\n",
      static_cast<long long>(kPause.count()));
  std::printf(
      "  bare receiver process (read, print, close) %6.1f  %8.1f   %.1fx floor\n",
      paced_process.p50(), paced_process.p99(), paced_process.p50() / f50);
  std::printf(
      "  deliver_message -> event line            %8.1f  %8.1f   %.1fx floor, %s (%.1fx the receiver process)\n",
      paced_zelk.p50(), paced_zelk.p99(), paced_zelk.p50() / f50,
      ratio_spread(paced_ratio).c_str(),
      paced_zelk.p50() / paced_process.p50());
  if (!other) return;
  std::printf("  the same with %s, in the same rounds:\n", against.c_str());
  std::printf(
      "  back to back: deliver_message -> event line %6.1f  %8.1f   this build / it %.2fx, %s\n",
      other_direct.p50(), other_direct.p99(),
      zelk_direct.p50() / other_direct.p50(),
      ratio_spread(other_ratio).c_str());
  std::printf(
      "  paced:        deliver_message -> event line %6.1f  %8.1f   this build / it %.2fx, %s\n",
      paced_other.p50(), paced_other.p99(),
      paced_zelk.p50() / paced_other.p50(),
      ratio_spread(paced_other_ratio).c_str());
}

// The floor of one idle cycle: the nine looks an idle listener makes (its
// markers, the alarm file, the spool's two files, the two signal files
// below the working directory, the installed-plugins file) and a wait on a
// listening socket for the poll interval. With
// open_spool the spool is also opened and drained each cycle, as listeners
// did before they skipped an untouched spool.
double idle_floor(const std::string& id, std::chrono::seconds span,
                  bool open_spool) {
  double start = thread_cpu_ms();
  auto end = Clock::now() + span;
  auto perch = zelk::perch_dir(id);
  auto pulses = zelk::pulse_file_path(id);
  const zelk::PerchLayout layout(perch);
  auto db = layout.spool();
  // Joined to the perch every cycle, as the names always were here.
  const fs::path names[] = {layout.ready().filename(), layout.stop().filename(),
                            layout.idle_ready().filename(),
                            layout.spool().filename(),
                            layout.spool_wal().filename()};
  // The listener builds these once.
  const fs::path claude = fs::current_path() / ".claude";
  const fs::path signal_files[] = {claude / (id + "-commune.md"),
                                   claude / (id + "-signoff.md")};
  const fs::path plugins =
      zelk::installed_plugins_path().value_or(fs::path("/nonexistent"));
  std::string err;
  auto socket = zelk::platform::tcp_listen_loopback(128, &err);
  while (Clock::now() < end) {
    struct stat st {};
    stat(pulses.c_str(), &st);
    for (const auto& m : names) stat((perch / m).c_str(), &st);
    for (const auto& f : signal_files) lstat(f.c_str(), &st);
    stat(plugins.c_str(), &st);
    if (open_spool) {
      sqlite3* h = nullptr;
      sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_exec(h, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL;",
                   nullptr, nullptr, nullptr);
      sqlite3_exec(
          h,
          "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 0;"
          "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
          nullptr, nullptr, nullptr);
      sqlite3_close(h);
    }
    socket->wait_pending(500);
  }
  return (thread_cpu_ms() - start) * 60.0 / span.count();
}

// The listener's CPU time per minute over a window of span, beside the
// floors taken in the same window; with against, another executable's
// listener on a spool of its own with as many rows, in the same window.
void idle_cost(std::chrono::seconds span, const std::string& against) {
  std::printf("idle CPU (ms per minute, poll_ms 500, %llds runs)\n",
              static_cast<long long>(span.count()));
  for (int rows : {0, 10000}) {
    std::string id = "bench-idle-" + std::to_string(rows);
    std::string other_id = id + "-against";
    for (const auto& each : {id, other_id}) {
      if (each == other_id && against.empty()) continue;
      for (int i = 0; i < rows; ++i)
        (void)zelk::insert_message(each, "x", "filler", zelk::nestory_dir());
      if (rows) (void)zelk::drain_messages(each, zelk::nestory_dir());
    }
    ListenerChild child(id, 500);
    std::optional<ListenerChild> other;
    if (!against.empty()) other.emplace(other_id, 500, against);
    // Start-up work is not idle cost: measure a window after it, once the
    // spool's files have been still long enough to be skipped.
    std::this_thread::sleep_for(4s);
    // Held through the window (a read makes it count), so that the opener
    // per cycle never closes the spool's last connection, whose checkpoint
    // would rewrite the files that the listener watches.
    sqlite3* held = nullptr;
    sqlite3_open_v2(zelk::PerchLayout(zelk::perch_dir(id)).spool().c_str(),
                    &held, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(held, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    double cpu_start = child.cpu_ms();
    double other_start = other ? other->cpu_ms() : 0;
    double floor_files = 0, floor_open = 0;
    std::thread a([&] { floor_files = idle_floor(id, span, false); });
    std::thread b([&] { floor_open = idle_floor(id, span, true); });
    std::this_thread::sleep_for(span);
    const double per_minute = 60.0 / span.count();
    double cpu = (child.cpu_ms() - cpu_start) * per_minute;
    double other_cpu = other ? (other->cpu_ms() - other_start) * per_minute : 0;
    a.join();
    b.join();
    sqlite3_close(held);
    child.stop();
    if (other) other->stop();
    std::printf(
        "  %5d delivered rows: floor (checks + socket wait) %6.1f | spool opened per cycle %6.1f | zelk %6.1f   %.2fx floor, target <= 1.3x: %s\n",
        rows, floor_files, floor_open, cpu, cpu / floor_files,
        cpu <= 1.3 * floor_files ? "PASS" : "MISS");
    if (other) {
      std::printf("  %5s %s %6.1f   %.2fx floor, this build / it %.2fx\n", "",
                  against.c_str(), other_cpu, other_cpu / floor_files,
                  cpu / other_cpu);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  int idle_only = 0, delivery_only = 0;
  std::string against;
  if (argc == 3 || argc == 5) {
    if (std::strcmp(argv[1], "--idle") == 0) idle_only = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "--delivery") == 0) {
      delivery_only = std::atoi(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[3], "--against") == 0) {
      against = argv[4];
    }
  }
  const bool usable =
      argc == 1 || quick ||
      ((idle_only > 0 || delivery_only > 0) && (argc == 3 || !against.empty()));
  if (!usable) {
    std::fprintf(stderr,
                 "usage: bench_listener [--quick | --idle S | --delivery N] "
                 "[--against EXE]\n");
    return 2;
  }
  auto home =
      fs::temp_directory_path() / ("zelk-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("DRAV_HOME", home.c_str(), 1);
  setenv("USERPROFILE", home.c_str(), 1);
  unsetenv("DRAV_TRACE");
  signal(SIGPIPE, SIG_IGN);
  if (delivery_only) {
    delivery(delivery_only, against);
  } else if (idle_only) {
    idle_cost(std::chrono::seconds(idle_only), against);
  } else {
    alarm_lag(quick ? 10 : 20);
    delivery(quick ? 50 : 300, "");
    idle_cost(quick ? 10s : 60s, "");
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
