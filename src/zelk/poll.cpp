#include "zelk/poll.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/diag.h"
#include "common/exit_status.h"
#include "common/fatal.h"
#include "common/listener.h"
#include "common/listener_lock.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "common/print_history.h"
#include "common/project.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/platform.h"
#include "zelk/alarm_watch.h"
#include "zelk/poll_impl.h"
#include "zelk/signal_files.h"

namespace zelk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A look at the listener lock holds it for an instant: a start rides that
// out, and the lock of a listener that just died (which Windows may let go
// of a little late). A hand-off child's parent lets go once the child runs.
constexpr std::chrono::milliseconds kLockWait{1000};
constexpr std::chrono::milliseconds kChildLockWait{10000};

std::string sender_list(const std::vector<SpoolRow>& messages) {
  std::set<std::string> senders;
  for (const auto& m : messages) {
    if (!m.from_id.empty()) senders.insert(m.from_id);
  }
  if (senders.empty()) return "anonymous";
  std::string out;
  for (const auto& s : senders) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

using outcome::exit_with;
using outcome::go_on;

}  // namespace

LoopOutcome PollLoop::Impl::start_up() {
  const std::string& id = o_.id;
  nestory_ = nestory_dir();
  perch_ = perch_dir(id);
  ready_ = ready_path(id);
  markers_.emplace(perch_);
  info_ = info_json_path(id);
  own_pid_ = platform::current_pid();

  // Two spellings of one id started at once both pass the command's check;
  // once the perch exists its name is fixed, and only the spelling that
  // created it goes on (before anything in it is read or cleaned).
  std::string mkdir_err;
  // A perch that cannot be made is reported below, by the lock's fatal stop.
  (void)platform::create_private_directories(perch_, &mkdir_err);
  if (auto spelling = check_id_spelling(id); !spelling) {
    print_warning(spelling.error().message);
    return exit_with(kExitFailed);
  }

  // The id's one listener from here on, or none: nothing that says this
  // process runs is written before it holds the lock, --force or not. A
  // hand-off child waits for its parent to let go and continues its session.
  const bool child = platform::get_env("ZELK_HANDOFF_CHILD").has_value();
  auto taken =
      take_listener_lock(perch_, child ? kChildLockWait : kLockWait, child);
  if (!taken) {
    fatal_stop("Failed to lock " +
                   display_path(PerchLayout(perch_).listener_lock()),
               taken.error().message);
  }
  if (!*taken) {
    auto holder = look_for_listener(perch_).who;
    print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                  (holder ? std::to_string(holder->pid) : "unknown") + ")");
    return exit_with(kExitFailed);
  }
  lock_ = std::move(taken.value());
  markers_->set_own_token(lock_->identity().token);

  if (!path_exists(ready_) || o_.force) {
    prepare_perch(id);
    print_status(kCheck, "READY:" + id + " (drav v" + kVersion + ")");
  }

  if (path_exists(info_) && !read_session_record(info_)) {
    print_warning("Failed to read session record " + display_path(info_) +
                  ": not a valid record; writing a new one");
  }
  auto record = build_session_record(id, o_.mode, own_pid_, o_.session_id,
                                     o_.live, o_.psyche);
  write_session_record(id, record);
  record_project_identity(id);  // outcome ignored

  interrupted_ = std::make_shared<std::atomic<bool>>(false);
  waker_ = platform::make_waker();
  install_interrupt_handler(interrupted_, waker_);
  // A reader that stops taking lines must not keep the loop from ending.
  output_stop_ = {waker_, [this] { return told_to_stop(); }};
  write_status_line(id, own_pid_, o_.mode);

  if (LoopOutcome delivered = start_up_delivery();
      delivered.kind != LoopOutcome::Kind::kGoOn) {
    return delivered;
  }

  auto bound = Listener::bind(id, std::chrono::milliseconds(o_.poll_ms));
  if (!bound) {
    print_warning("Failed to bind: " + bound.error().message);
    return exit_with(kExitFailed);
  }
  listener_ = std::move(bound.value());
  markers_->set_idle_ready();

  if (o_.pulse_secs) {
    pulse_deadline_ = Clock::now() + std::chrono::seconds(*o_.pulse_secs);
  }
  alarms_.emplace(id);
  alarms_->start();

  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) signal_base_ = cwd;
  return go_on();
}

LoopOutcome PollLoop::Impl::start_up_delivery() {
  spool_watch_.emplace(o_.id, nestory_);
  // Taken first: the drain below sees at least what this look saw.
  // Its answer is not needed: the start-up drain below is forced.
  (void)spool_watch_->changed();
  auto drain = drain_spool(true);
  if (!drain) return go_on();
  if (drain->rows().empty()) {
    spool_watch_->drained();
    return go_on();
  }
  const auto& messages = drain->rows();
  // The record says busy only for a listener that ends with this delivery:
  // one that goes on is running, and its record keeps its pid.
  if (o_.deliver_once) mark_info_busy(info_);
  markers_->clear_idle_ready();
  if (messages.size() > 1) {
    print_status(kCheck, "DRAIN:" + std::to_string(messages.size()) +
                             " queued messages (senders: " +
                             sender_list(messages) + ")");
  }
  if (auto lost = hand_out(*drain, false)) return output_failed(*lost);
  return o_.deliver_once ? exit_with(kExitDone) : go_on();
}

PollLoop::PollLoop(PollOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PollLoop::~PollLoop() = default;

LoopOutcome PollLoop::start_up() { return impl_->start_up(); }

LoopOutcome PollLoop::cycle() { return impl_->cycle(); }

std::optional<int> PollLoop::finish(const LoopOutcome& outcome) {
  return impl_->finish(outcome);
}

void poll_loop(const PollOptions& options) {
  require_valid_listener_id(options.id);
  PollLoop loop(options);
  LoopOutcome outcome = loop.start_up();
  while (outcome.kind == LoopOutcome::Kind::kGoOn) outcome = loop.cycle();
  // The one place where the listener ends its process.
  if (auto status = loop.finish(outcome)) platform::exit_process(*status);
}

}  // namespace zelk
