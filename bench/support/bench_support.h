// Shared pieces of the Linux benchmarks: percentiles, CPU clocks, starting
// child processes, and the in-process loopback floor the delivery figures
// are set against.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk::bench {

namespace fs = std::filesystem;

// The p-th percentile (0..100) by nearest rank; 0 for no samples.
double percentile(std::vector<double> samples, double p);

double micros_since(std::chrono::steady_clock::time_point t0);

// CPU time used so far, in milliseconds: by this thread, or by a live child
// process (-1 when it cannot be read, e.g. the child is gone).
double thread_cpu_ms();
double process_cpu_ms(pid_t pid);

// Where a child's output goes: stdout to out_fd (else /dev/null), stderr to
// err_path (else /dev/null).
struct ChildOutput {
  int out_fd = -1;
  fs::path err_path;
};

// Starts args[0] (searched in PATH when it has no slash) with the given
// environment, or this process's when env is empty. The pid, or -1 with
// the reason on stderr.
pid_t spawn(const std::vector<std::string>& args,
            const ChildOutput& output = {},
            const std::vector<std::string>& env = {});

// This process's environment with `name` set to `value`.
std::vector<std::string> environment_with(const std::string& name,
                                          const std::string& value);

// Polls every 5 ms until path exists or limit passes; whether it exists.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit);

// Latencies in µs of `count` bare loopback exchanges inside this process:
// connect, write a short line, accept, read it.
std::vector<double> loopback_floor_us(int count);

}  // namespace zelk::bench
