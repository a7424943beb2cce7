// Regression scenarios for alarm firing in the poll loop. Each scenario runs
// the real poll loop on a background thread and judges only the listener's
// files.
//
// Any exit of a poll loop ends its whole process, so each scenario runs in a
// process of its own: the GoogleTest case re-runs this executable with
// "--scenario <name> <verdict file>", and passes only when that process wrote
// "pass" into the verdict file. A process that ends without a verdict (for
// example because a loop called exit) fails the case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/fatal.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "zelk/new_alarm.h"
#include "zelk/poll.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zelk {
namespace {

std::string nanos_text() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now);
  if (nanos.count() < 0) return "0";
  return std::to_string(static_cast<std::uint64_t>(nanos.count()));
}

std::string pid_text() { return std::to_string(platform::current_pid()); }

void set_or_throw(const std::string& name, const std::string& value) {
  std::string err;
  if (!platform::set_env(name, value, &err)) {
    throw std::runtime_error("failed to set " + name + " to " + value + ": " +
                             err);
  }
}

void prepare_test_home() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::path base = fs::temp_directory_path() /
                    platform::path_from_utf8("drav-18.7.1-test-" + pid_text() +
                                             "-" + nanos_text());
    std::error_code ec;  // creation failures are ignored: home_dir retries
    fs::create_directories(base, ec);
    fs::path drav = base / "drav";
    fs::create_directories(drav, ec);
    set_or_throw("HOME", platform::path_to_utf8(base));
    set_or_throw("USERPROFILE", platform::path_to_utf8(base));
    set_or_throw("DRAV_HOME", platform::path_to_utf8(drav));
    set_or_throw("DRAV_TRAMPOLINE_GUARD", "1");
  });
}

std::string make_scenario_id(const std::string& label) {
  return label + "-" + pid_text() + "-" + nanos_text();
}

void cleanup_listener(const std::string& id) {
  std::error_code ec;  // every failure is ignored
  fs::remove(pulse_file_path(id), ec);
  fs::remove_all(perch_dir(id), ec);
}

std::string trim(const std::string& s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  return b < e ? std::string(b, e) : std::string();
}

bool wait_for_fire(const std::string& id, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  fs::path nestory = nestory_dir();
  fs::path pulse_file = pulse_file_path(id);
  while (std::chrono::steady_clock::now() < deadline) {
    if (path_exists(pulse_file)) {
      auto text = read_file(pulse_file);
      if (trim(text ? text.value() : std::string()) == "[]") return true;
    }
    auto rows = list_undelivered(id, nestory);
    if (rows) {
      for (const auto& row : rows.value()) {
        if (row.body.rfind("TIMED PULSE ", 0) == 0) return true;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void start_loop_thread(const std::string& id) {
  PollOptions options;
  options.id = id;
  options.mode = "msg";
  options.force = true;
  options.live = true;
  options.psyche = false;
  options.poll_ms = 500;
  options.pulse_secs = 30;
  options.deliver_once = false;
  std::thread([options] {
    try {
      poll_loop(options);
    } catch (const FatalStop& e) {
      // A fatal stop ends only this thread.
      write_stderr(std::string("poll loop stopped: ") + e.what() + "\n");
    }
  }).detach();
}

// Where this scenario process writes its verdict.
fs::path verdict_file;

// Writes the verdict ("pass" or the failure). The scenarios call it before
// they clean up: once the perch is gone the loop thread sees "ready" missing
// and ends the whole process, possibly before the scenario returns.
void record_verdict(const std::string& failure) {
  std::ofstream out(verdict_file, std::ios::binary | std::ios::trunc);
  out << (failure.empty() ? "pass" : failure);
}

std::string verdict_text(bool ok, const char* failure) {
  std::string text = ok ? "" : failure;
  record_verdict(text);
  return text;
}

// The two scenarios. Each returns its failure message, or "" when it passed.
std::string startup_scan_scenario() {
  prepare_test_home();
  std::string id = make_scenario_id("startup-scan");
  cleanup_listener(id);
  schedule_pulse(id, now_secs() - 5, "startup-scan-fire-me");
  start_loop_thread(id);
  auto failure = verdict_text(wait_for_fire(id, 5s),
                              "startup-scan did not drain expired alarm "
                              "within 5s (REQ-FIRE-02 regression)");
  cleanup_listener(id);
  return failure;
}

std::string mid_iteration_scenario() {
  prepare_test_home();
  std::string id = make_scenario_id("mid-iter");
  cleanup_listener(id);
  start_loop_thread(id);
  std::this_thread::sleep_for(2s);
  schedule_pulse(id, now_secs() + 2, "mid-iter-fire-me");
  clear_idle_ready(id);
  auto failure = verdict_text(wait_for_fire(id, 5s),
                              "mid-iteration alarm did not fire within 5s "
                              "(regression: >554s on v1.9.0)");
  cleanup_listener(id);
  return failure;
}

// Runs one scenario in this process and records its verdict.
int run_scenario_process(const std::string& name, const fs::path& verdict) {
  verdict_file = verdict;
  std::string failure;
  try {
    if (name == "startup_scan_still_fires_within_5s") {
      failure = startup_scan_scenario();
    } else if (name == "mid_iteration_alarm_fires_within_5s") {
      failure = mid_iteration_scenario();
    } else {
      failure = "unknown scenario " + name;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  record_verdict(failure);
  if (!failure.empty()) write_stderr(failure + "\n");
  return failure.empty() ? 0 : 1;
}

fs::path self_exe;

// Runs the scenario in a child process and returns its verdict text.
std::string run_in_own_process(const std::string& name) {
  fs::path verdict = fs::temp_directory_path() /
                     platform::path_from_utf8("zelk-verdict-" + pid_text() +
                                              "-" + nanos_text());
  std::string err;
  auto child = platform::spawn(
      self_exe, {"--scenario", name, platform::path_to_utf8(verdict)}, {},
      &err);
  if (!child) return "cannot start the scenario process: " + err;
  auto status = child->wait_for(60s);
  if (!status) {
    child->kill();
    child->wait_for(10s);
  }
  std::ifstream in(verdict, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ec;
  fs::remove(verdict, ec);
  if (text.str().empty()) {
    return "scenario process ended without a verdict (exit status " +
           (status ? std::to_string(*status) : std::string("none: killed")) +
           ")";
  }
  return text.str();
}

TEST(mid_iteration_alarm, mid_iteration_alarm_fires_within_5s) {
  auto verdict = run_in_own_process("mid_iteration_alarm_fires_within_5s");
  if (verdict != "pass") FAIL() << verdict;
}

TEST(mid_iteration_alarm, startup_scan_still_fires_within_5s) {
  auto verdict = run_in_own_process("startup_scan_still_fires_within_5s");
  if (verdict != "pass") FAIL() << verdict;
}

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  auto args = zelk::platform::init_process(argc, argv);
  if (args.size() == 4 && args[1] == "--scenario") {
    int status = zelk::run_scenario_process(
        args[2], zelk::platform::path_from_utf8(args[3]));
    // The loop thread still runs: end the process without destructors.
    zelk::platform::exit_process(status);
  }
  zelk::self_exe = zelk::platform::current_exe_path().value_or(argv[0]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
