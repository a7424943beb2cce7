// Shared test helpers: private temporary directories, waiting on conditions,
// and child processes (this test binary re-run with --child, or the real
// zelk executable).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/home_layout.h"
#include "platform/platform.h"

namespace zelk {
struct PulseEntry;
// Found by GoogleTest through argument-dependent lookup.
void PrintTo(const PulseEntry& entry, std::ostream* os);
}  // namespace zelk

namespace zelk::test {

namespace fs = std::filesystem;

// Whether text holds needle, for expectations on output.
inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A command line as "[arg] [arg] ", for failure messages.
inline std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

// Whether this is the Windows build, for platform-specific expectations.
inline constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// Whether the Windows build runs under wine, which differs from Windows in
// a few ways that some tests cannot show there (resets, sharing).
bool under_wine();

// Sets (or, with nullopt, removes) an environment variable of this process
// for one scope; the old value comes back at its end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value);
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system temp directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A TempDir that is also this process's DRAV_HOME while it lives.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Polls cond every 10 ms until it holds or limit passes; returns its last
// value.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit);

// How often needle occurs in hay, not overlapping.
std::size_t count_of(const std::string& hay, const std::string& needle);

std::string read_text(const fs::path& path);  // "" when unreadable
// Printable form of a text for failure messages: bytes outside printable
// ASCII as \xNN.
std::string printable(std::string_view text);
void write_text(const fs::path& path, const std::string& text);

// A child entry point: args are what followed "--child <name>"; the return
// value is the process's exit status.
using ChildMain = int (*)(const std::vector<std::string>& args);
struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};
#define ZELK_TEST_CHILD(name)                                         \
  static int name##_child_main(const std::vector<std::string>& args); \
  static ::zelk::test::ChildRegistrar name##_child_registrar(         \
      #name, name##_child_main);                                      \
  static int name##_child_main(const std::vector<std::string>& args)

// A live process that is no listener: a test binary (this one unless named)
// that sleeps until it is killed at the end of scope.
struct Sleeper {
  Sleeper();
  explicit Sleeper(const fs::path& exe);
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  std::uint32_t pid() const { return child ? child->pid() : 0; }
  std::unique_ptr<platform::ChildProcess> child;
};

// A process that holds the listener lock of perch and answers nothing, as a
// listener stuck in a write would: the id counts as running. Killed at the
// end of scope, or by kill(), as a listener killed by SIGKILL.
struct LockHolder {
  explicit LockHolder(const fs::path& perch);
  ~LockHolder() { kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  std::uint32_t pid() const { return child ? child->pid() : 0; }
  void kill();
  std::unique_ptr<platform::ChildProcess> child;
};

// Set to a child's name in the environment of a test binary, it makes the
// binary run that child with all its arguments (no "--child <name>"): a
// copy of it then stands in for another program.
inline constexpr const char* kStandInVariable = "ZELK_TEST_STAND_IN";

// Runs the registered child if argv asks for one; returns -1 otherwise.
int dispatch_child(const std::vector<std::string>& argv);

// Starts this test binary as "--child <name> args..." with the environment of
// this process plus options.set_env.
std::unique_ptr<platform::ChildProcess> spawn_child(
    const std::string& name, const std::vector<std::string>& args,
    const platform::SpawnOptions& options = {});

// A path from UTF-8 text, as the code under test makes them.
fs::path u8path(const std::string& text);

// What a child of this test binary printed (into files in dir) and its
// status; no status when it had not ended within a minute (then killed).
struct ChildResult {
  std::optional<int> status;
  std::string out, err;
};
ChildResult run_child(const TempDir& dir, const std::string& name,
                      const std::vector<std::string>& args,
                      platform::SpawnOptions options = {});

// Path of the zelk executable beside this test binary.
fs::path zelk_exe();

// A zelk process whose stdout/stderr go to files in dir.
class ZelkProcess {
 public:
  ZelkProcess(const fs::path& dir, const std::vector<std::string>& args,
              platform::SpawnOptions options = {});
  ~ZelkProcess();  // kills the process if it still runs
  std::string out() const;
  std::string err() const;
  const fs::path& out_path() const { return out_path_; }
  // Exit status when it ended within limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds limit);
  bool wait_for_stderr(const std::string& needle,
                       std::chrono::milliseconds limit);
  std::uint32_t pid() const;
  // Ends the process at once (SIGKILL, TerminateProcess) and reaps it.
  void kill();

 private:
  fs::path out_path_, err_path_;
  std::unique_ptr<platform::ChildProcess> child_;
  bool ended_ = false;
};

// Runs zelk to completion (limit 30 s) and returns status, stdout, stderr.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run_zelk(const fs::path& dir, const std::vector<std::string>& args,
                   platform::SpawnOptions options = {});

// zelk's coloured status and warning lines on standard error, byte for byte.
std::string status_line(const std::string& symbol, const std::string& msg);
std::string warning_line(const std::string& msg);
inline const std::string kCheckMark = "\u2713";
inline const std::string kCrossMark = "\u2716";

// Generous: wine starts processes slowly.
inline constexpr std::chrono::seconds kStartLimit{20};

enum class Trace { off, on };

// The environment of a zelk that a black-box test starts: home as DRAV_HOME,
// profile as USERPROFILE (so no fallback reaches the real user's files), cwd
// as working directory, DRAV_TRACE=1 or unset, and none of the variables a
// surrounding session or hand-off may have left (nor NO_COLOR).
platform::SpawnOptions zelk_env(const fs::path& home, const fs::path& profile,
                                const fs::path& cwd, Trace trace);

// A black-box test in a private directory with the zelk home below it; the
// directory is also the profile and the working directory of every zelk it
// starts.
class BlackBoxTest : public ::testing::Test {
 protected:
  explicit BlackBoxTest(Trace trace = Trace::off) : trace_(trace) {}

  platform::SpawnOptions env() const {
    return zelk_env(home_, dir_.path(), dir_.path(), trace_);
  }
  std::unique_ptr<ZelkProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<ZelkProcess>(dir_.path(), args, env());
  }
  RunResult run(const std::vector<std::string>& args) {
    return run_zelk(dir_.path(), args, env());
  }
  // Starts "poll <id> --poll-ms <poll_ms> extra..." and waits until it
  // accepts messages (turns idle).
  std::unique_ptr<ZelkProcess> start_listener(
      const std::string& id, const std::vector<std::string>& extra = {},
      const std::string& poll_ms = "100");
  // Whether the listener of id turned idle within kStartLimit.
  bool wait_idle(const std::string& id) const;

  HomeLayout layout() const { return HomeLayout(home_); }
  fs::path nestory() const { return layout().nestory(); }
  fs::path perch(const std::string& id) const {
    return layout().perch(id).dir();
  }
  fs::path pulse_file(const std::string& id) const {
    return layout().alarm_file(id);
  }
  // fs::exists without throwing.
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";

 private:
  Trace trace_;
};

}  // namespace zelk::test
