// The poll loop's endings: each one's clean-up and line, in their order, and
// the hand-off to a newer installed listener.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/diag.h"
#include "common/exit_status.h"
#include "common/nestory.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/successor.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "zelk/handoff.h"
#include "zelk/poll_impl.h"
#include "zelk/signal_files.h"

namespace zelk {

std::optional<int> PollLoop::Impl::finish(const LoopOutcome& outcome) {
  using Kind = LoopOutcome::Kind;
  // Whatever was printed and is not in the history yet.
  record_history();
  switch (outcome.kind) {
    case Kind::kGoOn:
    case Kind::kDelivered: return std::nullopt;
    case Kind::kExit: return outcome.status;
    case Kind::kSignOff:
      sign_off(o_.id, *listener_, {perch_, ready_});
      return kExitDone;
    case Kind::kPulseTrigger: return pulse_trigger();
    case Kind::kTerminated: return terminate(outcome.remove_ready);
    case Kind::kOutputLost: return lose_output(outcome.error);
    case Kind::kHandOff: return hand_off(outcome.target);
  }
  return std::nullopt;
}

int PollLoop::Impl::terminate(bool remove_ready) {
  if (remove_ready) remove_quietly(ready_);
  // Told to stop during the start-up delivery: nothing is registered yet.
  if (listener_) listener_->close();
  print_status(kCross, "TERMINATED:" + o_.id);
  return kExitDone;
}

int PollLoop::Impl::pulse_trigger() {
  auto stamp = local_timestamp_text();
  markers_->clear_idle_ready();
  listener_->close_busy();
  // Ends either way.
  (void)write_stdout("PULSE_TRIGGER (" + stamp + ")\n", &output_stop_);
  return kExitDone;
}

// Standard output is the agent's only way in: once a line cannot be written
// there, nobody reads this listener any more. It ends without counting
// anything unprinted as delivered: queued rows stay queued and a received
// frame is refused, so its sender queues it, all for the next listener of
// this id.
int PollLoop::Impl::lose_output(const std::string& error) {
  markers_->clear_idle_ready();
  // Before the bind (the start-up delivery) nothing is registered yet.
  if (listener_) {
    listener_->refuse();
    listener_->close_busy();
  } else {
    mark_info_busy(info_);
  }
  print_warning(error);
  return kFatalExitStatus;
}

int PollLoop::Impl::hand_off(const std::filesystem::path& target) {
  const std::string& id = o_.id;
  // A supervising wrapper does the hand-off itself: leave everything in
  // place for it.
  if (platform::get_env("ZELK_UNDER_WRAPPER")) {
    write_stderr("HANDOFF_DEFER:" + id + "\n");
    return kExitHandoffDeferred;
  }
  // A child does not start a grandchild: its parent starts the newest
  // executable in its place.
  if (platform::get_env("ZELK_HANDOFF_CHILD")) {
    leave_socket_to_successor();
    remove_quietly(ready_);
    write_stderr("HANDOFF_BUBBLE:" + id + "\n");
    return kExitHandoffBubble;
  }
  std::filesystem::path next = target;
  for (;;) {
    print_status(kCheck, "HANDOFF:" + id + " target=" + display_path(next));
    leave_socket_to_successor();
    remove_quietly(ready_);  // harmless again on a respawn
    // The child takes the listener lock once this process lets go, which
    // it does only when the child runs: a start meanwhile finds it held.
    auto status = spawn_and_wait(next,
                                 handoff_arguments(id, o_.live, o_.psyche),
                                 handoff_environment(platform::environment()),
                                 [this] { lock_->release(); });
    if (!status) {
      print_warning("HANDOFF_FAILED:" + id + " " + status.error().message);
      return kExitFailed;
    }
    if (status.value() != kExitHandoffBubble) return status.value();
    auto newer = find_handoff_target();
    if (!newer) {
      print_warning("HANDOFF_RESPAWN_RACE:" + id +
                    " handoff_available=None after bubble");
      return kExitHandoffBubble;
    }
    next = *newer;
    print_status(kCheck,
                 "HANDOFF_RESPAWN:" + id + " next=" + display_path(next));
  }
}

// Unregisters, then keeps in the spool the frames that senders who found
// the old address already wrote, so the successor delivers them at start-up,
// and closes the socket: later senders are refused and spool instead of
// writing into a socket that nobody reads any more.
void PollLoop::Impl::leave_socket_to_successor() {
  if (!listener_) return;
  listener_->close();
  while (auto text = listener_->try_receive(std::chrono::steady_clock::now())) {
    auto [from, body] = split_reply_to(*text);
    if (insert_message(o_.id, from, body, nestory_)) listener_->acknowledge();
  }
  listener_.reset();
}

}  // namespace zelk
