// The listener's poll loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

struct PollOptions {
  std::string id;
  std::string mode = "listen";
  bool force = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t poll_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_secs;
  bool deliver_once = false;
};

inline constexpr const char* kVersion = "1.11.10";

// Runs the listener. Returns only after a deliver-once delivery inside the
// cycle; every other ending ends the process with its exit status.
void poll_loop(const PollOptions& options);

}  // namespace zelk
