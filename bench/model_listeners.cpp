// Model-based check of the listeners of one home (Linux, loopback only).
// Seeded random sequences of operations drive real `zelk` processes: start a
// listener, start two at the same instant, kill -9, SIGTERM, `stop --wait`,
// send to running, busy, blocked and stopped ids, make an agent busy or
// idle, stop and resume reading a listener's standard output, schedule and
// cancel alarms. After every step the home is compared with a small model:
// at most one listener per id has said READY and still runs, and `status`
// agrees about which one. At the end of each sequence every listener is
// left to drain and stopped, and every acknowledged message must have been
// printed by its recipient's listeners (at most once more per kill or per
// send that found the listener blocked), every alarm fired once or been
// cancelled, and `history` must list what was printed.
// On a failure it prints the seed and the shortest failing sequence that it
// finds by leaving steps out and running again.
// Usage: model_listeners [--seconds N] [--seed S] [--steps N] [--keep]
//                        [--shrink-seconds N]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/home_layout.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelk::bench::spawn;

namespace {

constexpr int kIds = 3;
constexpr std::size_t kBigBody = 6000;  // more than the pipe holds below
constexpr int kPipeSize = 4096;

std::string id_name(int k) { return "model" + std::to_string(k); }

enum class Op {
  kStart,
  kStartTwin,
  kKill,
  kTerm,
  kStopWait,
  kSend,
  kSendBig,
  kBusy,
  kIdle,
  kBlock,
  kUnblock,
  kPulse,
  kCancel
};

struct Step {
  Op op;
  int id;
};

const char* op_name(Op op) {
  switch (op) {
    case Op::kStart: return "start";
    case Op::kStartTwin: return "start-twin";
    case Op::kKill: return "kill-9";
    case Op::kTerm: return "sigterm";
    case Op::kStopWait: return "stop-wait";
    case Op::kSend: return "send";
    case Op::kSendBig: return "send-big";
    case Op::kBusy: return "busy";
    case Op::kIdle: return "idle";
    case Op::kBlock: return "block-stdout";
    case Op::kUnblock: return "unblock-stdout";
    case Op::kPulse: return "pulse";
    case Op::kCancel: return "cancel";
  }
  return "?";
}

std::string describe(const std::vector<Step>& steps) {
  std::string text;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    text += "  " + std::to_string(i + 1) + ". " + op_name(steps[i].op) + " " +
            id_name(steps[i].id) + "\n";
  }
  return text;
}

std::vector<Step> random_steps(std::mt19937& rng, int count) {
  // Weights: sends and starts most, the rest often enough to meet each other.
  static const std::vector<std::pair<Op, int>> kWeights = {
      {Op::kSend, 22},     {Op::kSendBig, 5}, {Op::kStart, 12},
      {Op::kStartTwin, 6}, {Op::kKill, 6},    {Op::kTerm, 5},
      {Op::kStopWait, 6},  {Op::kBusy, 6},    {Op::kIdle, 6},
      {Op::kBlock, 5},     {Op::kUnblock, 5}, {Op::kPulse, 8},
      {Op::kCancel, 4}};
  int total = 0;
  for (const auto& w : kWeights) total += w.second;
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
    Op op = kWeights.back().first;
    for (const auto& w : kWeights) {
      if (pick < w.second) {
        op = w.first;
        break;
      }
      pick -= w.second;
    }
    steps.push_back({op, static_cast<int>(rng() % kIds)});
  }
  return steps;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One listener process and what its agent has read of its standard output.
struct Proc {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout, non-blocking; -1 once drained
  fs::path err;
  std::string printed;
  bool blocked = false;  // its agent has stopped reading
  bool exited = false;
  int status = -1;  // exit status, -1 for a signal
  // `zelk status` has named it as the running listener of its id. (READY is
  // no sign: a listener whose "ready" marker survived a kill starts without
  // it.)
  bool started = false;

  bool said_duplicate() const {
    return read_all(err).find("DUPLICATE:") != std::string::npos;
  }
  bool alive() const { return !exited; }
};

struct Sent {
  std::string body;
  int id = 0;
  bool to_blocked = false;  // its listener was not reading its stdout
};

struct Alarm {
  std::string text;
  int id = 0;
  bool cancelled = false;
};

struct Outcome {
  std::string failure;  // empty when every check held
  int steps = 0;
};

// One sequence in a fresh home.
class Run {
 public:
  Run(fs::path dir, std::vector<Step> steps)
      : dir_(std::move(dir)), steps_(std::move(steps)) {}
  ~Run() { end_all(); }

  Outcome go();

 private:
  std::string step(const Step& s, int index);
  std::string check_step();
  std::string finish();

  // The listener of id k that said READY and still runs, if any.
  Proc* active(int k);
  Proc& start_process(int k);
  std::string wait_started(Proc& p, int k, Clock::time_point limit);
  // `zelk status <id> --json`, or nullopt when it prints no JSON.
  std::optional<nlohmann::json> status_of(int k);
  // Runs a zelk command with standard output to a file, to its end.
  std::string output_of(const std::vector<std::string>& args);
  // Runs a zelk command to its end, reading listeners' output meanwhile.
  int command(const std::vector<std::string>& args, std::string* err = nullptr,
              std::chrono::seconds limit = 20s);
  void pump();
  void reap(Proc& p);
  bool wait_exit(Proc& p, std::chrono::milliseconds limit);
  void end_all();
  zelk::HomeLayout layout() const { return zelk::HomeLayout(home_); }
  fs::path perch(int k) const { return layout().perch(id_name(k)).dir(); }
  std::vector<std::string> env() const {
    return zelk::bench::environment_with("DRAV_HOME", home_.string());
  }

  fs::path dir_, home_;
  std::vector<Step> steps_;
  std::vector<std::unique_ptr<Proc>> procs_[kIds];
  std::vector<Sent> sent_;
  std::vector<Alarm> alarms_;
  int kills_[kIds] = {};
  int counter_ = 0;
};

void Run::pump() {
  char buf[65536];
  for (auto& list : procs_) {
    for (auto& p : list) {
      if (p->out < 0 || (p->blocked && !p->exited)) continue;
      for (;;) {
        ssize_t n = ::read(p->out, buf, sizeof buf);
        if (n > 0) {
          p->printed.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) {  // every writer is gone
          ::close(p->out);
          p->out = -1;
        }
        break;
      }
    }
  }
}

void Run::reap(Proc& p) {
  if (p.exited) return;
  int status = 0;
  if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
    p.exited = true;
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

bool Run::wait_exit(Proc& p, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    reap(p);
    pump();
    if (p.exited) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

Proc* Run::active(int k) {
  for (auto& p : procs_[k]) {
    reap(*p);
    if (p->alive() && p->started) return p.get();
  }
  return nullptr;
}

Proc& Run::start_process(int k) {
  auto p = std::make_unique<Proc>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);  // best effort: smaller
  (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  p->err =
      dir_ / (id_name(k) + "." + std::to_string(procs_[k].size()) + ".err");
  p->pid = spawn({ZELK_EXE_PATH, "poll", id_name(k), "--poll-ms", "50"},
                 {fds[1], p->err}, env());
  ::close(fds[1]);
  p->out = fds[0];
  if (p->pid < 0) std::exit(1);
  procs_[k].push_back(std::move(p));
  return *procs_[k].back();
}

// Waits until p runs as the listener of id k, as `zelk status` says, or has
// ended; one that runs must still run a moment later (an old stop request
// would end it in its first cycle).
std::string Run::wait_started(Proc& p, int k, Clock::time_point limit) {
  while (!wait_exit(p, 10ms)) {
    auto st = status_of(k);
    if (st && st->value("running", false) && (*st)["pid"] == p.pid) {
      p.started = true;
      break;
    }
    if (Clock::now() > limit) {
      return "neither running nor ended within 10 s: " + read_all(p.err);
    }
  }
  if (!p.started) return "";
  const auto settle = Clock::now() + 300ms;
  while (Clock::now() < settle) {
    if (wait_exit(p, 5ms)) {
      return "ran, then ended at once with status " + std::to_string(p.status) +
             ": " + read_all(p.err);
    }
  }
  return "";
}

std::string Run::output_of(const std::vector<std::string>& args) {
  const fs::path out = dir_ / "command.out";
  const int fd =
      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> all{ZELK_EXE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  Proc c;
  c.pid = spawn(all, {fd, dir_ / "command.err"}, env());
  ::close(fd);
  if (c.pid < 0) std::exit(1);
  if (!wait_exit(c, 20s)) {
    ::kill(c.pid, SIGKILL);
    wait_exit(c, 5s);
  }
  return read_all(out);
}

std::optional<nlohmann::json> Run::status_of(int k) {
  const std::string text = output_of({"status", id_name(k), "--json"});
  if (!nlohmann::json::accept(text)) return std::nullopt;
  return nlohmann::json::parse(text);
}

int Run::command(const std::vector<std::string>& args, std::string* err,
                 std::chrono::seconds limit) {
  const fs::path err_path = dir_ / "command.err";
  std::vector<std::string> all{ZELK_EXE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  Proc p;
  p.pid = spawn(all, {-1, err_path}, env());
  if (p.pid < 0) std::exit(1);
  if (!wait_exit(p, limit)) {
    ::kill(p.pid, SIGKILL);
    wait_exit(p, 5s);
    if (err) *err = "timed out";
    return -2;
  }
  if (err) *err = read_all(err_path);
  return p.status;
}

std::string Run::step(const Step& s, int index) {
  const int k = s.id;
  const std::string id = id_name(k);
  Proc* a = active(k);
  const std::string tag = std::to_string(index);
  switch (s.op) {
    case Op::kStart: {
      Proc& p = start_process(k);
      std::string why = wait_started(p, k, Clock::now() + 10s);
      if (!why.empty()) return "start: " + why;
      if (a) {
        if (p.alive() || p.status != 1 || !p.said_duplicate()) {
          return "a second listener was not refused with DUPLICATE and "
                 "status 1 (status " +
                 std::to_string(p.status) + ")";
        }
        if (!a->alive()) return "the running listener ended on a duplicate";
      } else if (!p.started) {
        return "start ended with status " + std::to_string(p.status) + ": " +
               read_all(p.err);
      }
      return "";
    }
    case Op::kStartTwin: {
      Proc& p = start_process(k);
      Proc& q = start_process(k);
      const auto limit = Clock::now() + 10s;
      std::string why = wait_started(p, k, limit);
      if (why.empty()) why = wait_started(q, k, limit);
      if (!why.empty()) return "start-twin: " + why;
      const int ready =
          (p.alive() && p.started) + (q.alive() && q.started) + (a != nullptr);
      if (ready != 1) {
        return "after two simultaneous starts " + std::to_string(ready) +
               " listeners of " + id + " run";
      }
      for (Proc* r : {&p, &q}) {
        if (!r->alive() && (r->status != 1 || !r->said_duplicate())) {
          return "the refused start ended with status " +
                 std::to_string(r->status) + " without DUPLICATE";
        }
      }
      return "";
    }
    case Op::kKill:
      if (a) {
        ::kill(a->pid, SIGKILL);
        wait_exit(*a, 5s);
        ++kills_[k];
      }
      return "";
    case Op::kTerm:
      if (a) {
        ::kill(a->pid, SIGTERM);
        if (!wait_exit(*a, 5s)) {
          return std::string("no ending within 5 s of SIGTERM") +
                 (a->blocked ? " (standard output not read)" : "");
        }
        if (a->status != 0) {
          return "SIGTERM ended it with status " + std::to_string(a->status);
        }
      }
      return "";
    case Op::kStopWait: {
      std::string err;
      const int status = command({"stop", id, "--wait", "5"}, &err);
      if (a) {
        if (status != 0) {
          return "stop --wait of a running listener: status " +
                 std::to_string(status) + ": " + err;
        }
        if (!wait_exit(*a, 1s)) return "stop --wait said stopped, it runs";
      } else if (status != 1) {
        return "stop --wait of a stopped id: status " + std::to_string(status);
      }
      return "";
    }
    case Op::kSend:
    case Op::kSendBig: {
      std::string body = "m" + tag + "-" + std::to_string(++counter_);
      if (s.op == Op::kSendBig) body.resize(kBigBody, 'x');
      std::string err;
      const int status =
          command({"send", "--from", "modelsender", id, body}, &err);
      if (status != 0) {
        return "send: status " + std::to_string(status) + ": " + err;
      }
      sent_.push_back({body, k, a && a->blocked});
      return "";
    }
    case Op::kBusy: {
      std::error_code ec;  // absent when it is busy already
      fs::remove(layout().perch(id_name(k)).idle_ready(), ec);
      return "";
    }
    case Op::kIdle:
      if (fs::exists(perch(k))) {
        std::ofstream(layout().perch(id_name(k)).idle_ready());
      }
      return "";
    case Op::kBlock:
      if (a) a->blocked = true;
      return "";
    case Op::kUnblock:
      if (a) a->blocked = false;
      return "";
    case Op::kPulse: {
      const std::string text = "p" + tag + "-" + std::to_string(++counter_);
      std::string err;
      const int status = command({"pulse", id, "--in", "1", text}, &err);
      if (status != 0) {
        return "pulse: status " + std::to_string(status) + ": " + err;
      }
      alarms_.push_back({text, k});
      return "";
    }
    case Op::kCancel:
      for (auto it = alarms_.rbegin(); it != alarms_.rend(); ++it) {
        if (it->id != k || it->cancelled) continue;
        std::string err;
        const int status =
            command({"pulse", "--cancel", id, "--match", it->text}, &err);
        if (status == 0) {
          it->cancelled = true;
        } else if (status != 1) {  // 1: it fired already
          return "cancel: status " + std::to_string(status) + ": " + err;
        }
        break;
      }
      return "";
  }
  return "";
}

std::string Run::check_step() {
  for (int k = 0; k < kIds; ++k) {
    int running = 0;
    Proc* one = nullptr;
    for (auto& p : procs_[k]) {
      reap(*p);
      if (p->alive() && p->started) {
        ++running;
        one = p.get();
      }
    }
    if (running > 1) {
      return std::to_string(running) + " listeners of " + id_name(k) +
             " have said READY and run";
    }
    const auto st = status_of(k);
    if (!st) {
      if (one) return "status --json of a running listener is not JSON";
      continue;  // a never-started id has no record
    }
    const auto& j = *st;
    const bool says_running = j.value("running", false);
    if (says_running != (one != nullptr)) {
      return "status says " + id_name(k) +
             (says_running ? " runs" : " does not run") + ", the model " +
             (one ? "has it running" : "has none");
    }
    if (one && j["pid"] != one->pid) {
      return "status names pid " + j["pid"].dump() + " for " + id_name(k) +
             ", its listener is " + std::to_string(one->pid);
    }
  }
  return "";
}

// Bodies of the msg and alarm events in one listener's output, slices joined.
std::vector<std::string> printed_bodies(const std::string& out) {
  static const std::regex kWhole(R"re(^<EVENT [^>]*>(.*)</EVENT>$)re");
  static const std::regex kPart(
      R"re(^<EVENT-PART seq="(\d+)/(\d+)" id="([^"]+)"[^>]*>(.*)</EVENT-PART>$)re");
  std::vector<std::string> bodies;
  std::map<std::string, std::string> parts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kWhole)) {
      bodies.push_back(m[1]);
    } else if (std::regex_match(line, m, kPart)) {
      std::string& body = parts[m[3]];
      body += m[4];
      if (m[1] == m[2]) {
        bodies.push_back(body);
        parts.erase(m[3]);
      }
    }
  }
  return bodies;
}

std::string Run::finish() {
  // Every agent reads again and is idle, every id has a listener; wait until
  // the spools are empty and the alarms have fired.
  for (int k = 0; k < kIds; ++k) {
    for (auto& p : procs_[k]) p->blocked = false;
    if (!active(k)) {
      Proc& p = start_process(k);
      std::string why = wait_started(p, k, Clock::now() + 10s);
      if (!why.empty() || !p.started) {
        return "final start: " + (why.empty() ? read_all(p.err) : why);
      }
    }
    std::ofstream(layout().perch(id_name(k)).idle_ready());
  }
  const auto limit = Clock::now() + 20s;
  for (int k = 0; k < kIds; ++k) {
    for (;;) {
      const std::string text = output_of({"inbox", id_name(k), "--json"});
      const bool empty = nlohmann::json::accept(text) &&
                         nlohmann::json::parse(text)["messages"].empty();
      bool alarms_left = false;
      for (const auto& al : alarms_) {
        alarms_left |=
            al.id == k && !al.cancelled &&
            read_all(layout().alarm_file(id_name(k))).find(al.text) !=
                std::string::npos;
      }
      if (empty && !alarms_left) break;
      if (Clock::now() > limit) {
        return id_name(k) +
               " still has waiting messages or alarms 20 s "
               "after its agent turned idle";
      }
      pump();
      std::this_thread::sleep_for(50ms);
    }
  }
  std::this_thread::sleep_for(200ms);  // the last event's line
  for (int k = 0; k < kIds; ++k) {
    if (Proc* a = active(k)) {
      ::kill(a->pid, SIGTERM);
      if (!wait_exit(*a, 5s)) return "final SIGTERM did not end " + id_name(k);
    }
  }
  pump();

  std::map<std::string, int> printed[kIds];
  for (int k = 0; k < kIds; ++k) {
    for (auto& p : procs_[k]) {
      for (auto& body : printed_bodies(p->printed)) ++printed[k][body];
    }
  }
  auto alarm_body = [](const std::string& text) { return text; };
  for (const auto& s : sent_) {
    for (int other = 0; other < kIds; ++other) {
      if (other != s.id && printed[other].count(s.body)) {
        return "a message for " + id_name(s.id) + " was printed by " +
               id_name(other);
      }
    }
    const int copies = printed[s.id][s.body];
    const int allowed = 1 + kills_[s.id] + (s.to_blocked ? 1 : 0);
    if (copies == 0) {
      return "an acknowledged message for " + id_name(s.id) +
             " was never printed: " + s.body.substr(0, 40);
    }
    if (copies > allowed) {
      return "a message for " + id_name(s.id) + " was printed " +
             std::to_string(copies) + " times (" +
             std::to_string(kills_[s.id]) + " kills): " + s.body.substr(0, 40);
    }
  }
  for (const auto& al : alarms_) {
    const int copies = printed[al.id][alarm_body(al.text)];
    if (al.cancelled && copies) {
      return "a cancelled alarm of " + id_name(al.id) + " fired: " + al.text;
    }
    if (!al.cancelled && copies == 0) {
      return "an alarm of " + id_name(al.id) + " never fired: " + al.text;
    }
    if (copies > 1 + kills_[al.id]) {
      return "an alarm of " + id_name(al.id) + " fired " +
             std::to_string(copies) + " times: " + al.text;
    }
  }
  // history lists what was printed.
  for (int k = 0; k < kIds; ++k) {
    const std::string text =
        output_of({"history", id_name(k), "--json", "--limit", "0"});
    if (!nlohmann::json::accept(text)) {
      return "history --json of " + id_name(k) + " is not JSON";
    }
    std::map<std::string, int> listed;
    const auto document = nlohmann::json::parse(text);
    for (const auto& m : document["messages"]) {
      const std::string body = m.value("body", "");
      ++listed[body];
      // An alarm is listed with its "TIMED PULSE (...): " prefix.
      auto colon = body.find("): ");
      if (body.rfind("TIMED PULSE (", 0) == 0 && colon != std::string::npos) {
        ++listed[body.substr(colon + 3)];
      }
    }
    for (const auto& [body, copies] : printed[k]) {
      if (copies > 0 && !listed.count(body)) {
        return "history of " + id_name(k) +
               " leaves out a printed message: " + body.substr(0, 40);
      }
    }
  }
  return "";
}

void Run::end_all() {
  for (auto& list : procs_) {
    for (auto& p : list) {
      reap(*p);
      if (p->alive()) {
        ::kill(p->pid, SIGKILL);
        wait_exit(*p, 5s);
      }
      if (p->out >= 0) {
        ::close(p->out);
        p->out = -1;
      }
    }
  }
}

Outcome Run::go() {
  home_ = dir_ / "home";
  fs::create_directories(dir_);
  Outcome outcome;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    std::string why = step(steps_[i], static_cast<int>(i) + 1);
    if (why.empty()) why = check_step();
    outcome.steps = static_cast<int>(i) + 1;
    if (!why.empty()) {
      outcome.failure = "step " + std::to_string(i + 1) + " (" +
                        op_name(steps_[i].op) + " " + id_name(steps_[i].id) +
                        "): " + why;
      return outcome;
    }
  }
  std::string why = finish();
  if (!why.empty()) outcome.failure = "at the end: " + why;
  return outcome;
}

Outcome run_once(const fs::path& dir, const std::vector<Step>& steps) {
  std::error_code ec;  // a fresh directory each time
  fs::remove_all(dir, ec);
  return Run(dir, steps).go();
}

// Leaves out chunks of steps, then single steps, as long as the sequence
// still fails, until the time is up.
std::vector<Step> shrink(const fs::path& dir, std::vector<Step> steps,
                         std::chrono::seconds budget) {
  const auto end = Clock::now() + budget;
  for (std::size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at + chunk <= steps.size();) {
      if (Clock::now() > end) return steps;
      std::vector<Step> fewer(steps.begin(), steps.begin() + at);
      fewer.insert(fewer.end(), steps.begin() + at + chunk, steps.end());
      if (!run_once(dir, fewer).failure.empty()) {
        steps = std::move(fewer);
      } else {
        at += chunk;
      }
    }
    if (chunk == 1) break;
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, steps_per_run = 30, shrink_seconds = 120;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--steps" && i + 1 < argc) {
      steps_per_run = std::atoi(argv[++i]);
    } else if (a == "--shrink-seconds" && i + 1 < argc) {
      shrink_seconds = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: model_listeners [--seconds N] [--seed S] "
                   "[--steps N] [--shrink-seconds N] [--keep]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/zelk-model-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  unsetenv("DRAV_TRACE");
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("model: %d s, seed %u, %d steps a run, directory %s\n", seconds,
              seed, steps_per_run, dir.c_str());
  std::fflush(stdout);

  std::mt19937 rng(seed);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int runs = 0, steps = 0;
  while (Clock::now() < end) {
    const std::vector<Step> sequence = random_steps(rng, steps_per_run);
    const fs::path run_dir = dir / "run";
    const Outcome outcome = run_once(run_dir, sequence);
    ++runs;
    steps += outcome.steps;
    if (!outcome.failure.empty()) {
      std::printf("model: run %d failed (seed %u): %s\nsequence:\n%s", runs,
                  seed, outcome.failure.c_str(),
                  describe(std::vector<Step>(sequence.begin(),
                                             sequence.begin() + outcome.steps))
                      .c_str());
      std::fflush(stdout);
      std::vector<Step> shortest = shrink(
          dir / "shrink",
          std::vector<Step>(sequence.begin(), sequence.begin() + outcome.steps),
          std::chrono::seconds(shrink_seconds));
      const Outcome again = run_once(dir / "shrink", shortest);
      std::printf("shortest failing sequence found (%zu steps): %s\n%s",
                  shortest.size(),
                  again.failure.empty() ? "(passed when run once more)"
                                        : again.failure.c_str(),
                  describe(shortest).c_str());
      std::printf("model: FAILED after %d runs, %d steps (seed %u)\n", runs,
                  steps, seed);
      return 1;
    }
  }
  std::printf("model: %d runs, %d steps, every check held (seed %u)\n", runs,
              steps, seed);
  std::printf("model: passed\n");
  if (!keep) {
    std::error_code ec;  // best effort
    fs::remove_all(dir, ec);
  }
  return 0;
}
