// The poll loop's state and steps, shared by its start-up and cycles
// (poll.cpp) and its endings (poll_endings.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alarm_watch.h"
#include "diag.h"
#include "listener.h"
#include "listener_lock.h"
#include "markers.h"
#include "poll.h"
#include "print_history.h"
#include "result.h"
#include "signal_files.h"
#include "spool.h"

namespace zelk {

class PollLoop::Impl {
 public:
  explicit Impl(PollOptions options) : o_(std::move(options)) {}

  LoopOutcome start_up();
  LoopOutcome cycle();
  std::optional<int> finish(const LoopOutcome& outcome);

 private:
  LoopOutcome start_up_delivery();
  LoopOutcome spool_deadline_step();
  LoopOutcome deliver_received(const std::string& text);
  LoopOutcome idle_delivery();
  // A drain of the spool for the cycle's deliveries; absent when it failed,
  // or, unless forced, when the spool cannot hold anything new.
  std::optional<SpoolDrain> drain_spool(bool forced);
  // Hands out the drained rows, each split as a received frame is, or, at
  // start-up, as stored; the watch learns of a drain that succeeded. The
  // error when standard output was lost on the way.
  std::optional<Error> hand_out(SpoolDrain& drain, bool split = true);
  // Notes a message just printed for the history. record_history writes
  // the notes in one transaction once no message has come for a moment
  // (history_deadline), so that the write neither delays a delivery nor
  // costs a commit per message while they come back to back.
  void note_printed(std::string from, std::string body, std::int64_t created_at,
                    std::int64_t spool_row);
  std::chrono::steady_clock::time_point history_deadline() const;
  void record_history();
  // Prints queued rows with ".idle-ready" cleared around them.
  LoopOutcome deliver_queued(SpoolDrain& drain);
  // Whether the loop has been told to stop: interrupted, "ready" gone or a
  // stop request. Asked while standard output takes nothing.
  bool told_to_stop() const;
  // The ending for being told to stop, when the loop has been.
  std::optional<LoopOutcome> stop_ending();
  // After standard output failed: the stop ending when that was why,
  // else the lost output's.
  LoopOutcome output_failed(const Error& error);
  int terminate(bool remove_ready);
  int pulse_trigger();
  int lose_output(const std::string& error);
  int hand_off(const std::filesystem::path& target);
  void leave_socket_to_successor();

  const PollOptions o_;
  std::uint32_t own_pid_ = 0;
  std::filesystem::path nestory_, perch_, ready_, info_;
  std::optional<AlarmWatch> alarms_;
  std::optional<std::chrono::steady_clock::time_point> pulse_deadline_;
  std::optional<std::chrono::steady_clock::time_point> spool_deadline_;
  std::shared_ptr<std::atomic<bool>> interrupted_;
  // Woken right after interrupted_ is set; ends the cycle's waits.
  std::shared_ptr<platform::Waker> waker_;
  OutputStop output_stop_;
  std::unique_ptr<ListenerLock> lock_;
  std::unique_ptr<Listener> listener_;
  std::optional<std::filesystem::path> signal_base_;
  SignalWatch signal_watch_;
  std::optional<SpoolWatch> spool_watch_;
  std::optional<PerchMarkers> markers_;
  ReportOnce spool_report_;
  std::vector<PrintedMessage> printed_;  // not yet in the history
  std::chrono::steady_clock::time_point first_note_, last_note_;
  ReportOnce history_report_;
};

}  // namespace zelk
