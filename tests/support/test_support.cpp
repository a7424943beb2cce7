/*
 * Gives the tests private directories, scoped environment variables and processes to run against.
 * Child entry points put themselves into a table by name during static initialisation; spawn_child
 * starts the same binary again with such a name, and dispatch_child looks it up there. A process's
 * output goes to files that the parent reads back, so waiting for a text means polling a file with
 * wait_until. LockHolder, Sleeper and ZelkProcess own their process and kill it at the end of
 * scope.
 */
#include "test_support.h"

#include "common/listener_lock.h"
#include "zelk/new_alarm.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

namespace zelk::test {

namespace {

// A function-local static, because registrars in other translation units may run before a
// namespace-scope map here would be constructed.
std::map<std::string, ChildMain>& child_table() {
  static std::map<std::string, ChildMain> table;
  return table;
}

fs::path unique_temp_path(const std::string& stem) {
  // The counter separates two calls within one clock tick; the process id separates test binaries
  // running side by side.
  static std::atomic<unsigned> counter{0};
  auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
  return fs::temp_directory_path() /
         platform::path_from_utf8(
             stem + "-" + std::to_string(platform::current_pid()) + "-" +
             std::to_string(nanos) + "-" + std::to_string(counter++));
}

}  // namespace

TempDir::TempDir() : path_(unique_temp_path("zelk-test")) {
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;  // best effort: a child may still hold a file open
  fs::remove_all(path_, ec);
}

// name_ is declared before old_, so it is already set when old_ reads the variable, and the old
// value is saved before apply changes it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(platform::get_env(name_)) {
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

void ScopedEnv::apply(const std::optional<std::string>& value) {
  std::string err;
  if (value) {
    EXPECT_TRUE(platform::set_env(name_, *value, &err)) << err;
  } else {
    platform::unset_env(name_);
  }
}

ScopedHome::ScopedHome() {
  std::string err;
  platform::set_env("DRAV_HOME", platform::path_to_utf8(dir_.path()), &err);
}

// Runs before dir_ is destroyed, so the variable never names a directory that is already removed.
ScopedHome::~ScopedHome() { platform::unset_env("DRAV_HOME"); }

bool under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and the one of Windows does not, so the lookup alone
  // tells them apart.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit) {
  // A steady clock, so that setting the system time neither shortens nor extends the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and with a limit of 0 cond is still called once.
  return cond();
}

// needle must not be empty, as each search starts needle.size() after the last match. "aa" in
// "aaaa" gives 2: matches at 0 and 2, then the search from 4 finds nothing.
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string read_text(const fs::path& path) {
  // Binary, so that line ends are compared as the process wrote them, without translation on
  // Windows.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives 12 and 3, hence "\xc3".
  // A backslash in the text is printable and stays single.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) {
  // A second registration under the same name replaces the first.
  child_table()[name] = fn;
}

// The environment variable is looked at first and wins over "--child". A child's own status must
// not be negative, since main takes a negative result as "no child asked for" and runs the tests.
int dispatch_child(const std::vector<std::string>& argv) {
  // A copy of a test binary that stands in for another program (an
  // installed zelk) runs the child named there with all its arguments.
  if (auto name = platform::get_env(kStandInVariable)) {
    auto it = child_table().find(*name);
    if (it == child_table().end()) return 125;
    return it->second(std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  if (argv.size() < 3 || argv[1] != "--child") return -1;
  auto it = child_table().find(argv[2]);
  // An unknown name gives 125, not -1, so a misspelt child ends at once instead of running the
  // whole test suite.
  if (it == child_table().end()) return 125;
  return it->second(std::vector<std::string>(argv.begin() + 3, argv.end()));
}

// Returns null when the binary's path is unknown or the start fails, so callers check before use.
std::unique_ptr<platform::ChildProcess> spawn_child(
    const std::string& name, const std::vector<std::string>& args,
    const platform::SpawnOptions& options) {
  std::vector<std::string> full{"--child", name};
  full.insert(full.end(), args.begin(), args.end());
  std::string err;
  auto exe = platform::current_exe_path();
  if (!exe) return nullptr;
  auto child = platform::spawn(*exe, full, options, &err);
  if (!child) ADD_FAILURE_AT(__FILE__, __LINE__);
  return child;
}

ZELK_TEST_CHILD(sleeper) {
  (void)args;
  // Bounded, so a sleeper whose parent died without killing it still ends by itself.
  std::this_thread::sleep_for(std::chrono::seconds(300));
  return 0;
}

ZELK_TEST_CHILD(hold_listener_lock) {
  auto taken =
      take_listener_lock(u8path(args.at(0)), std::chrono::seconds(10), false);
  // Status 3 means the lock was not obtained; LockHolder then sees its wait run out.
  if (!taken || !*taken) return 3;
  std::this_thread::sleep_for(std::chrono::seconds(300));
  return 0;
}

// Returns once the lock is seen to belong to this very child. Comparing the pid keeps another
// holder of the same perch from passing for it.
LockHolder::LockHolder(const fs::path& perch)
    : child(
          spawn_child("hold_listener_lock", {platform::path_to_utf8(perch)})) {
  EXPECT_TRUE(child);
  EXPECT_TRUE(wait_until(
      [&] {
        auto look = look_for_listener(perch);
        return look.who && look.who->pid == pid();
      },
      kStartLimit))
      << "the lock holder did not take the lock of " << perch;
}

void LockHolder::kill() {
  if (!child) return;
  child->kill();
  (void)child->wait_for(std::chrono::seconds(10));
  // Makes pid() return 0 and a second kill() do nothing, which the destructor relies on after an
  // explicit kill.
  child.reset();
}

Sleeper::Sleeper() : child(spawn_child("sleeper", {})) {}

// exe must understand "--child sleeper", as a copy of this test binary does.
Sleeper::Sleeper(const fs::path& exe) {
  std::string err;
  child = platform::spawn(exe, {"--child", "sleeper"}, {}, &err);
  EXPECT_TRUE(child) << exe << ": " << err;
}

Sleeper::~Sleeper() {
  if (!child) return;
  child->kill();
  (void)child->wait_for(std::chrono::seconds(10));
}

fs::path u8path(const std::string& text) {
  return platform::path_from_utf8(text);
}

ChildResult run_child(const TempDir& dir, const std::string& name,
                      const std::vector<std::string>& args,
                      platform::SpawnOptions options) {
  // Numbered files let several children share one dir without overwriting each other's output. Any
  // stdout_file or stderr_file the caller set is replaced.
  static std::atomic<int> counter{0};
  std::string n = std::to_string(counter++);
  options.stdout_file = dir.path() / u8path("child-" + n + ".out");
  options.stderr_file = dir.path() / u8path("child-" + n + ".err");
  ChildResult r;
  auto child = spawn_child(name, args, options);
  if (!child) return r;
  r.status = child->wait_for(std::chrono::seconds(60));
  // status stays empty here, and what the child printed so far is still returned.
  if (!r.status) child->kill();
  r.out = read_text(options.stdout_file);
  r.err = read_text(options.stderr_file);
  return r;
}

fs::path zelk_exe() {
#ifdef ZELK_EXE_NAME
  auto exe = platform::current_exe_path();
  return exe->parent_path() / ZELK_EXE_NAME;
#else
  return {};
#endif
}

ZelkProcess::ZelkProcess(const fs::path& dir,
                         const std::vector<std::string>& args,
                         platform::SpawnOptions options) {
  static std::atomic<unsigned> counter{0};
  auto n = std::to_string(counter++);
  out_path_ = dir / platform::path_from_utf8("zelk-" + n + ".out");
  err_path_ = dir / platform::path_from_utf8("zelk-" + n + ".err");
  options.stdout_file = out_path_;
  options.stderr_file = err_path_;
  std::string err;
  // Wine now and then fails a CreateProcessW with "Internal error" that has
  // nothing to do with the test; another try starts the process.
  for (int attempt = 1;; ++attempt) {
    // Cleared so that the check below sees this attempt's error, not the last one's.
    err.clear();
    child_ = platform::spawn(zelk_exe(), args, options, &err);
    // At most three attempts, and only under wine with that error text; every other failure is
    // final at once.
    if (child_ || attempt == 3 || !under_wine() ||
        err.find("Internal error") == std::string::npos) {
      break;
    }
  }
  if (!child_) {
    ADD_FAILURE() << "cannot start " << zelk_exe() << ": " << err;
    ended_ = true;
  }
}

ZelkProcess::~ZelkProcess() {
  // Nothing is killed once wait() or kill() has seen the end of the process.
  if (child_ && !ended_) {
    child_->kill();
    child_->wait_for(std::chrono::seconds(10));
  }
}

std::string ZelkProcess::out() const { return read_text(out_path_); }
std::string ZelkProcess::err() const { return read_text(err_path_); }
std::uint32_t ZelkProcess::pid() const { return child_ ? child_->pid() : 0; }

void ZelkProcess::kill() {
  if (!child_ || ended_) return;
  child_->kill();
  // Stays false if the process has not ended within 10 s, so the destructor tries again.
  ended_ = child_->wait_for(std::chrono::seconds(10)).has_value();
}

std::optional<int> ZelkProcess::wait(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  auto status = child_->wait_for(limit);
  if (status) ended_ = true;
  return status;
}

// Reads the whole file on each poll, so text printed before the call also satisfies it.
bool ZelkProcess::wait_for_stdout(const std::string& needle,
                                  std::chrono::milliseconds limit) {
  return wait_until([&] { return out().find(needle) != std::string::npos; },
                    limit);
}

bool ZelkProcess::wait_for_stderr(const std::string& needle,
                                  std::chrono::milliseconds limit) {
  return wait_until([&] { return err().find(needle) != std::string::npos; },
                    limit);
}

RunResult run_zelk(const fs::path& dir, const std::vector<std::string>& args,
                   platform::SpawnOptions options) {
  // If the 30 s pass, status is -1 and the output is what was written by then; p's destructor
  // kills the process on return.
  ZelkProcess p(dir, args, std::move(options));
  RunResult r;
  auto status = p.wait(std::chrono::seconds(30));
  r.status = status.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// The escape codes are cyan and reset, with the newline after the reset; warning_line uses red.
std::string status_line(const std::string& symbol, const std::string& msg) {
  return "\x1b[36m" + symbol + " " + msg + "\x1b[0m\n";
}

std::string warning_line(const std::string& msg) {
  return "\x1b[31m\u26a0 " + msg + "\x1b[0m\n";
}

platform::SpawnOptions zelk_env(const fs::path& home, const fs::path& profile,
                                const fs::path& cwd, Trace trace) {
  platform::SpawnOptions o;
  o.set_env = {{"DRAV_HOME", platform::path_to_utf8(home)},
               {"USERPROFILE", platform::path_to_utf8(profile)}};
  // NO_COLOR too: the tests expect zelk's lines with their colour codes.
  o.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER", "ZELK_SESSION_ID",
                 "LOCALAPPDATA", "NO_COLOR"};
  // Set or removed explicitly, since a DRAV_TRACE inherited from the tests' own environment would
  // otherwise add trace lines.
  if (trace == Trace::on) {
    o.set_env.emplace_back("DRAV_TRACE", "1");
  } else {
    o.unset_env.emplace_back("DRAV_TRACE");
  }
  o.cwd = cwd;
  return o;
}

std::unique_ptr<ZelkProcess> BlackBoxTest::start_listener(
    const std::string& id, const std::vector<std::string>& extra,
    const std::string& poll_ms) {
  std::vector<std::string> args{"poll", id, "--poll-ms", poll_ms};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = start(args);
  // Not fatal: the listener is returned even when it did not turn idle, and the caller's test goes
  // on.
  EXPECT_TRUE(wait_idle(id))
      << "listener did not become idle; stderr: " << p->err();
  return p;
}

// Looks only for the ready file of the id, not at which process made it.
bool BlackBoxTest::wait_idle(const std::string& id) const {
  return wait_until([&] { return exists(layout().perch(id).idle_ready()); },
                    kStartLimit);
}

}  // namespace zelk::test

namespace zelk {

// Prints the epoch first, unlike the initialisers in the tests: {"due", 1} appears as (1, "due").
void PrintTo(const PulseEntry& e, std::ostream* os) {
  *os << "(" << e.epoch << ", \"" << e.message << "\")";
}

}  // namespace zelk
