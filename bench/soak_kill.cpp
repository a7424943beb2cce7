// Crash-consistency soak (Linux, loopback only): three listeners (one kept
// busy, so its messages go to the spool), four senders running `zelk send` in
// loops, two schedulers running `zelk pulse`, and a killer that sends SIGKILL
// to random listeners, senders and schedulers and restarts the listeners.
// Afterwards it checks the databases and alarm files and accounts for every
// message and alarm: printed exactly once by its recipient (stdout of all its
// runs) or still waiting; an alarm fired exactly once or still pending.
// A duplicate that a kill of the recipient explains is reported as such;
// any other duplicate, and every lost message, fails the run.
// Usage: soak_kill [--seconds N] [--seed S] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nestory.h"
#include "zelk/new_alarm.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kListeners = 3;
constexpr int kBusyListener = 2;
constexpr int kSenders = 4;
constexpr int kSchedulers = 2;

// Wall-clock milliseconds, comparable with the spool's created_at seconds.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string listener_id(int k) { return "soakL" + std::to_string(k); }

// One child process slot that the killer may hit. The owner waits for the
// child without reaping it (WNOWAIT), clears the slot under the lock, and only
// then reaps, so the killer never signals a pid that was reused.
class Slot {
 public:
  explicit Slot(std::string name) : name_(std::move(name)) {}

  // Starts exe args with stdout/stderr appended to the given files.
  bool start(const std::vector<std::string>& args, const fs::path& out,
             const fs::path& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> all{ZELK_EXE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
    return true;
  }

  // Waits for the child; its exit status, or -1 when it died of a signal.
  int wait() {
    pid_t pid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pid = pid_;
    }
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
               0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      pid_ = 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGKILL to the running child; the kill time in ms, or nullopt if idle.
  std::optional<std::int64_t> kill_now() { return signal_now(SIGKILL); }
  std::optional<std::int64_t> signal_now(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ == 0) return std::nullopt;
    ::kill(pid_, sig);
    return now_ms();
  }
  bool running() {
    std::lock_guard<std::mutex> lock(mu_);
    return pid_ != 0;
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mu_;
  pid_t pid_ = 0;
};

struct SendRecord {
  std::string body;
  int recipient = 0;
  std::int64_t start_ms = 0, end_ms = 0;
  int status = -1;  // -1: killed
};

struct PulseRecord {
  std::string text;
  int listener = 0;
  std::int64_t start_ms = 0, end_ms = 0, epoch = 0;
  int status = -1;
};

struct KillRecord {
  std::string who;
  std::int64_t at_ms = 0;
};

class Soak {
 public:
  Soak(fs::path dir, int seconds, unsigned seed)
      : dir_(std::move(dir)), seconds_(seconds), seed_(seed) {}

  int run();

 private:
  void listener_loop(int k);
  void sender_loop(int i);
  void scheduler_loop(int j);
  void killer_loop();
  void busy_loop();
  int check();

  fs::path log_dir() const { return dir_ / "logs"; }

  fs::path dir_;
  int seconds_;
  unsigned seed_;
  std::atomic<bool> stop_work_{false};    // senders, schedulers, killer
  std::atomic<bool> stop_listen_{false};  // listener restarts
  std::vector<std::unique_ptr<Slot>> listeners_, senders_, schedulers_;
  std::mutex mu_;
  std::vector<SendRecord> sends_;
  std::vector<PulseRecord> pulses_;
  std::map<int, std::vector<KillRecord>> listener_kills_;  // by listener
  int sender_kills_ = 0, scheduler_kills_ = 0, listener_runs_ = 0;
  int stuck_ = 0;  // listeners that ignored SIGTERM
};

void Soak::listener_loop(int k) {
  std::mt19937 rng(seed_ * 31 + k);
  Slot& slot = *listeners_[k];
  for (int run = 0; !stop_listen_; ++run) {
    auto base = log_dir() / (listener_id(k) + "." + std::to_string(run));
    if (!slot.start({"poll", listener_id(k), "--force", "--poll-ms", "50"},
                    base.string() + ".out", base.string() + ".err")) {
      std::fprintf(stderr, "soak: cannot start %s\n", listener_id(k).c_str());
      std::exit(1);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++listener_runs_;
    }
    slot.wait();
    if (stop_listen_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
  }
}

void Soak::sender_loop(int i) {
  std::mt19937 rng(seed_ * 131 + i);
  Slot& slot = *senders_[i];
  const std::string from = "soakS" + std::to_string(i);
  auto base = log_dir() / from;
  for (int n = 0; !stop_work_; ++n) {
    SendRecord r;
    r.recipient = static_cast<int>(rng() % kListeners);
    r.body = "soak-s" + std::to_string(i) + "-n" + std::to_string(n);
    r.start_ms = now_ms();
    if (!slot.start({"send", listener_id(r.recipient), "--from", from, r.body},
                    "/dev/null", base.string() + ".err")) {
      continue;
    }
    r.status = slot.wait();
    r.end_ms = now_ms();
    {
      std::lock_guard<std::mutex> lock(mu_);
      sends_.push_back(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
  }
}

void Soak::scheduler_loop(int j) {
  std::mt19937 rng(seed_ * 1031 + j);
  Slot& slot = *schedulers_[j];
  auto base = log_dir() / ("soakP" + std::to_string(j));
  for (int n = 0; !stop_work_; ++n) {
    PulseRecord r;
    r.listener = static_cast<int>(rng() % kListeners);
    r.text = "soak-p" + std::to_string(j) + "-n" + std::to_string(n);
    r.start_ms = now_ms();
    r.epoch = r.start_ms / 1000 + 1 + static_cast<int>(rng() % 2);
    if (!slot.start({"pulse", listener_id(r.listener), "--at",
                     std::to_string(r.epoch), r.text},
                    "/dev/null", base.string() + ".err")) {
      continue;
    }
    r.status = slot.wait();
    r.end_ms = now_ms();
    {
      std::lock_guard<std::mutex> lock(mu_);
      pulses_.push_back(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
  }
}

void Soak::killer_loop() {
  std::mt19937 rng(seed_ * 7919);
  while (!stop_work_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 600));
    if (stop_work_) break;
    const unsigned pick = rng() % 10;
    if (pick < 4) {
      int k = static_cast<int>(rng() % kListeners);
      if (auto at = listeners_[k]->kill_now()) {
        std::lock_guard<std::mutex> lock(mu_);
        listener_kills_[k].push_back({listener_id(k), *at});
      }
    } else if (pick < 7) {
      if (senders_[rng() % kSenders]->kill_now()) {
        std::lock_guard<std::mutex> lock(mu_);
        ++sender_kills_;
      }
    } else {
      if (schedulers_[rng() % kSchedulers]->kill_now()) {
        std::lock_guard<std::mutex> lock(mu_);
        ++scheduler_kills_;
      }
    }
  }
}

// The agent of the busy listener never turns idle: its ready-for-input
// marker is taken away as soon as the listener sets it.
void Soak::busy_loop() {
  const fs::path idle =
      zelk::PerchLayout(zelk::perch_dir(listener_id(kBusyListener)))
          .idle_ready();
  while (!stop_listen_) {
    std::error_code ec;  // absent most of the time
    fs::remove(idle, ec);
    std::this_thread::sleep_for(5ms);
  }
}

int Soak::run() {
  fs::create_directories(log_dir());
  for (int k = 0; k < kListeners; ++k) {
    listeners_.push_back(std::make_unique<Slot>(listener_id(k)));
  }
  for (int i = 0; i < kSenders; ++i) {
    senders_.push_back(std::make_unique<Slot>("sender"));
  }
  for (int j = 0; j < kSchedulers; ++j) {
    schedulers_.push_back(std::make_unique<Slot>("scheduler"));
  }

  std::vector<std::thread> listener_threads, workers;
  for (int k = 0; k < kListeners; ++k) {
    listener_threads.emplace_back([this, k] { listener_loop(k); });
  }
  std::thread busy([this] { busy_loop(); });
  std::this_thread::sleep_for(500ms);  // let the listeners register
  for (int i = 0; i < kSenders; ++i)
    workers.emplace_back([this, i] { sender_loop(i); });
  for (int j = 0; j < kSchedulers; ++j) {
    workers.emplace_back([this, j] { scheduler_loop(j); });
  }
  workers.emplace_back([this] { killer_loop(); });

  std::this_thread::sleep_for(std::chrono::seconds(seconds_));
  stop_work_ = true;
  for (auto& t : workers) t.join();
  // Every alarm scheduled is due within 2 s; give the listeners time to fire
  // and deliver, then stop them the way Ctrl-C does.
  std::this_thread::sleep_for(4s);
  stop_listen_ = true;
  for (auto& l : listeners_) l->signal_now(SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + 15s;
  auto any_running = [&] {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [](const auto& l) { return l->running(); });
  };
  while (any_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  for (auto& l : listeners_) {
    if (l->kill_now()) {
      std::printf("BUG %s did not stop within 15 s of SIGTERM\n",
                  l->name().c_str());
      ++stuck_;
    }
  }
  for (auto& t : listener_threads) t.join();
  busy.join();
  return check();
}

// ---- Checks ---------------------------------------------------------------

bool integrity_ok(const fs::path& db_path) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) ==
        SQLITE_OK) {
      ok =
          sqlite3_step(st) == SQLITE_ROW &&
          std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                      "ok") == 0;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

struct SpoolRowSeen {
  std::string from, body;
  std::int64_t created_at = 0;
  bool delivered = false;
};

std::vector<SpoolRowSeen> read_spool(const fs::path& db_path) {
  std::vector<SpoolRowSeen> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT from_id, body, created_at, delivered FROM "
                           "messages ORDER BY id",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back(
            {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
             sqlite3_column_int64(st, 2), sqlite3_column_int(st, 3) != 0});
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the run left behind for one body or alarm text.
struct Seen {
  int printed = 0;        // event lines on the recipient's stdout
  int printed_elsewhere = 0;
  int waiting = 0;        // undelivered spool rows
  int taken = 0;          // spool rows marked delivered
  int pending = 0;        // alarm entries still in the file
  std::vector<std::int64_t> fired_at;  // created_at of alarm rows
};

// A kill of listener k within [from_ms, to_ms], as text, or "".
std::string kill_within(const std::vector<KillRecord>& kills,
                        std::int64_t from_ms, std::int64_t to_ms) {
  for (const auto& k : kills) {
    if (k.at_ms >= from_ms && k.at_ms <= to_ms) {
      return k.who + " killed at +" + std::to_string(k.at_ms % 100000) + " ms";
    }
  }
  return "";
}

int Soak::check() {
  int failures = stuck_;
  const fs::path nestory = zelk::nestory_dir();

  // Databases and alarm files.
  std::vector<fs::path> dbs{zelk::registry_in(nestory)};
  for (int k = 0; k < kListeners; ++k) {
    dbs.push_back(zelk::PerchLayout(zelk::perch_dir(listener_id(k))).spool());
  }
  for (const auto& db : dbs) {
    if (!fs::exists(db)) continue;
    bool ok = integrity_ok(db);
    std::printf("integrity_check %-40s %s\n",
                (db.parent_path() == nestory
                     ? db.filename()
                     : db.parent_path().filename() / db.filename())
                    .c_str(),
                ok ? "ok" : "FAILED");
    if (!ok) ++failures;
  }
  std::map<std::string, Seen> seen;  // by body / alarm text
  for (int k = 0; k < kListeners; ++k) {
    auto path = zelk::pulse_file_path(listener_id(k));
    if (!fs::exists(path)) continue;
    const std::string text = read_all(path);
    bool ok = nlohmann::json::accept(text) &&
              nlohmann::json::parse(text).is_array();
    std::printf("alarm file %-40s %s\n", path.filename().c_str(),
                ok ? "parses" : "FAILED");
    if (!ok) ++failures;
    for (const auto& e : zelk::parse_pulses(text)) ++seen[e.message].pending;
  }

  // Printed events, across every run of each listener.
  static const std::regex kMsg(
      R"re(^<EVENT type="msg" from="soakS\d+">(soak-s\d+-n\d+)</EVENT>$)re");
  static const std::regex kAlarm(
      R"re(^<EVENT type="alarm" target-time="[^"]*" current-time="[^"]*">(soak-p\d+-n\d+)</EVENT>$)re");
  std::map<std::string, int> printed_by;  // text -> listener that printed it
  int torn = 0;
  for (const auto& entry : fs::directory_iterator(log_dir())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".out") continue;
    const int k = name[5] - '0';
    std::istringstream lines(read_all(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kMsg) ||
          std::regex_match(line, m, kAlarm)) {
        auto& s = seen[m[1]];
        ++s.printed;
        printed_by[m[1]] = k;
      } else if (line.find("soak-") != std::string::npos) {
        ++torn;
        std::printf("unexpected output line in %s: %s\n", name.c_str(),
                    line.c_str());
      }
    }
  }
  static const std::regex kPulseBody(
      R"re(^TIMED PULSE \(.*\): (soak-p\d+-n\d+)$)re");
  for (int k = 0; k < kListeners; ++k) {
    for (const auto& row : read_spool(
             zelk::PerchLayout(zelk::perch_dir(listener_id(k))).spool())) {
      std::smatch m;
      std::string key = row.body;
      if (std::regex_match(row.body, m, kPulseBody)) {
        key = m[1];
        seen[key].fired_at.push_back(row.created_at);
      }
      auto& s = seen[key];
      (row.delivered ? s.taken : s.waiting)++;
    }
  }

  // Messages.
  int acked = 0, printed = 0, spooled = 0, lost = 0, dup = 0, dup_explained = 0;
  for (const auto& r : sends_) {
    const Seen s = seen.count(r.body) ? seen[r.body] : Seen{};
    const bool ok = r.status == 0;
    acked += ok;
    printed += s.printed;
    spooled += s.waiting;
    if (s.printed > 0 && printed_by[r.body] != r.recipient) {
      std::printf("BUG %s printed by %s, sent to %s\n", r.body.c_str(),
                  listener_id(printed_by[r.body]).c_str(),
                  listener_id(r.recipient).c_str());
      ++failures;
    }
    const auto& kills = listener_kills_[r.recipient];
    const int copies = s.printed + s.waiting;
    if (ok && copies == 0) {
      // A listener answers a sender only after printing or storing the
      // message, and marks a spool row taken only after printing it: no
      // kill explains a loss.
      ++lost;
      std::printf(
          "BUG lost %s to %s: acknowledged, never printed, not waiting "
          "(taken=%d)%s\n",
          r.body.c_str(), listener_id(r.recipient).c_str(), s.taken,
          kill_within(kills, r.start_ms, INT64_MAX).empty()
              ? ""
              : " although the recipient was killed since the send");
      ++failures;
    }
    if (copies > 1) {
      ++dup;
      // A sender that saw the connection fail after the frame went out falls
      // back to the spool: only a kill of the recipient during the send does
      // that.
      std::string why = kill_within(kills, r.start_ms, r.end_ms);
      if (!why.empty()) {
        ++dup_explained;
        std::printf(
            "duplicate %s to %s (printed %d, waiting %d): %s during the send\n",
            r.body.c_str(), listener_id(r.recipient).c_str(), s.printed,
            s.waiting, why.c_str());
      } else {
        std::printf("BUG duplicate %s to %s: printed %d, waiting %d\n",
                    r.body.c_str(), listener_id(r.recipient).c_str(), s.printed,
                    s.waiting);
        ++failures;
      }
    }
  }

  // Alarms.
  int p_acked = 0, fired = 0, pending = 0, p_lost = 0, p_lost_explained = 0,
      p_dup = 0, p_dup_explained = 0;
  for (const auto& r : pulses_) {
    const Seen s = seen.count(r.text) ? seen[r.text] : Seen{};
    const bool ok = r.status == 0;
    p_acked += ok;
    fired += static_cast<int>(s.fired_at.size());
    pending += s.pending;
    const auto& kills = listener_kills_[r.listener];
    const int firings = static_cast<int>(s.fired_at.size());
    if (ok && firings + s.pending == 0) {
      ++p_lost;
      std::printf(
          "BUG alarm %s for %s: acknowledged, never fired, not pending\n",
          r.text.c_str(), listener_id(r.listener).c_str());
      ++failures;
    }
    if (firings + s.pending > 1) {
      ++p_dup;
      // Firing stores the message first and writes the file back after: a
      // kill in between fires the alarm again at the next start. So the kill
      // falls after the first firing's row and, when it fired again, before
      // the last one's (rows carry whole seconds).
      const auto [first, last] =
          std::minmax_element(s.fired_at.begin(), s.fired_at.end());
      std::string why =
          firings == 0
              ? std::string()
              : kill_within(kills, *first * 1000,
                            firings > 1 ? (*last + 1) * 1000 : INT64_MAX);
      if (!why.empty()) {
        ++p_dup_explained;
        std::printf(
            "alarm %s for %s fired %d times, pending %d: %s after it came due\n",
            r.text.c_str(), listener_id(r.listener).c_str(), firings, s.pending,
            why.c_str());
      } else {
        std::printf("BUG alarm %s for %s fired %d times, pending %d\n",
                    r.text.c_str(), listener_id(r.listener).c_str(), firings,
                    s.pending);
        ++failures;
      }
    }
    // Fired, taken from the spool, never printed: the same drain window as
    // for messages.
    if (firings > 0 && s.printed == 0 && s.waiting == 0) {
      ++p_lost;
      std::string why = kill_within(kills, r.epoch * 1000 - 1000, INT64_MAX);
      if (!why.empty()) {
        ++p_lost_explained;
        std::printf(
            "alarm %s for %s fired but not printed: %s between taking it "
            "and printing it\n",
            r.text.c_str(), listener_id(r.listener).c_str(), why.c_str());
      } else {
        std::printf("BUG alarm %s for %s fired, taken, never printed\n",
                    r.text.c_str(), listener_id(r.listener).c_str());
        ++failures;
      }
    }
  }

  int listener_kills = 0;
  for (const auto& [k, v] : listener_kills_)
    listener_kills += static_cast<int>(v.size());
  std::printf("\nkills: %d listeners (%d runs), %d senders, %d schedulers\n",
              listener_kills, listener_runs_, sender_kills_, scheduler_kills_);
  std::printf(
      "messages: sent %zu, acknowledged %d, printed %d, spooled %d, lost %d, "
      "duplicated %d (%d explained by a kill)\n",
      sends_.size(), acked, printed, spooled, lost, dup, dup_explained);
  std::printf(
      "alarms: scheduled %zu, acknowledged %d, fired %d, pending %d, lost %d "
      "(%d explained by a kill), duplicated %d (%d explained by a kill)\n",
      pulses_.size(), p_acked, fired, pending, p_lost, p_lost_explained, p_dup,
      p_dup_explained);
  if (torn) std::printf("unexpected output lines: %d\n", torn);
  failures += torn;
  std::printf("%s\n", failures ? "soak: FAILED" : "soak: passed");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: soak_kill [--seconds N] [--seed S] [--keep]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/zelk-soak-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  setenv("DRAV_HOME", (dir / "home").c_str(), 1);
  unsetenv("DRAV_TRACE");
  std::printf("soak: %d s, seed %u, directory %s\n", seconds, seed,
              dir.c_str());
  std::fflush(stdout);
  int status = Soak(dir, seconds, seed).run();
  if (!keep && status == 0) {
    std::error_code ec;  // best effort
    fs::remove_all(dir, ec);
  }
  return status;
}
