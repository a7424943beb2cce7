// The operator commands of the zelk command line (everything but "poll"):
// each checks its arguments, does its work and returns the process's exit
// status. Data goes to standard output (one JSON document with --json),
// notes and results to standard error as "zelk: ..." lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"

namespace zelk {

int run_send(const std::vector<std::string>& recipients,
             const std::string& from, std::string body);
// at and in as typed (exactly one is given); checked here.
int run_pulse(const std::string& id, const std::optional<std::string>& at,
              const std::optional<std::string>& in, const std::string& message);

struct CancelRequest {
  std::string id;
  std::vector<std::string> indices;  // as typed; checked here
  bool all = false;
  std::optional<std::string> match;
};
int run_pulse_cancel(const CancelRequest& request);
struct PulsesRequest {
  std::string id;    // empty with all
  bool all = false;  // every listener of this home, soonest first
  bool json = false;
  bool legend = true;  // the header line on a terminal
};
int run_pulses(const PulsesRequest& request);
int run_inbox(const std::string& id, bool json, bool legend);
struct HistoryRequest {
  std::string id;
  std::optional<std::string> from;   // "" for messages without a sender
  std::optional<std::int64_t> since;  // Unix seconds, stored at or after
  std::int64_t limit = 20;            // the newest this many; 0 for all
  bool json = false;
  bool legend = true;  // the header line on a terminal
  bool follow = false;  // then each new one, until interrupted
};
int run_history(const HistoryRequest& request);
int run_agents(bool json, bool prune, bool legend);
int run_status(const std::string& id, bool json);
// With wait_secs, waits that long at most for the listener to end.
int run_stop(const std::string& id, std::optional<std::uint32_t> wait_secs);
// The ids of this home's registry rows and perches, one a line.
int run_ids();

}  // namespace zelk
