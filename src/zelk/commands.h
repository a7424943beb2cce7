// The operator commands of the zelk command line (everything but "poll"):
// each checks its arguments, does its work and returns the process's exit
// status. Data goes to standard output (one JSON document with --json),
// notes and results to standard error as "zelk: ..." lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // failed, or nothing matched
inline constexpr int kExitUsage = 2;

int run_send(const std::vector<std::string>& recipients,
             const std::string& from, std::string body);
int run_pulse(const std::string& id, std::optional<std::int64_t> at,
              std::optional<std::int64_t> in, const std::string& message);

struct CancelRequest {
  std::string id;
  std::vector<std::string> indices;  // as typed; checked here
  bool all = false;
  std::optional<std::string> match;
};
int run_pulse_cancel(const CancelRequest& request);
int run_pulses(const std::string& id, bool json);
int run_inbox(const std::string& id, bool json);
int run_agents(bool json, bool prune);
int run_status(const std::string& id, bool json);
int run_stop(const std::string& id);

}  // namespace zelk
