// The listener's poll loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

inline constexpr const char* kVersion = ZELK_VERSION;

// How the start-up or one cycle of the loop came out.
struct LoopOutcome {
  enum class Kind {
    kGoOn,          // on to the next cycle
    kDelivered,     // a deliver-once delivery in the cycle: the loop returns
    kExit,          // a start-up ending: its line, if any, is out already
    kSignOff,       // a sign-off file appeared
    kPulseTrigger,  // the pulse deadline has passed
    kTerminated,    // interrupt, "ready" gone or stop request
    kOutputLost,    // standard output can no longer be written
    kHandOff,       // a newer installed listener takes over
  };
  Kind kind = Kind::kGoOn;
  int status = 0;              // kExit
  bool remove_ready = false;   // kTerminated
  std::string error;           // kOutputLost
  std::filesystem::path target;  // kHandOff
};

// The listener for one id, in steps: poll_loop runs it to its end, a test
// can drive it and look at each outcome.
class PollLoop {
 public:
  explicit PollLoop(PollOptions options);
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  LoopOutcome start_up();
  LoopOutcome cycle();
  // Carries out an ending: its clean-up and its line, in their order, and
  // for a hand-off the whole hand-off. Returns the exit status the process
  // ends with; nullopt for kGoOn and kDelivered. Ends nothing itself.
  std::optional<int> finish(const LoopOutcome& outcome);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the listener. Returns only after a deliver-once delivery inside the
// cycle; every other ending ends the process with its exit status.
void poll_loop(const PollOptions& options);

}  // namespace zelk
