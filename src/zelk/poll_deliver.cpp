// The poll loop's deliveries: a received message, queued rows when the agent
// turns idle or the spool deadline passes, and the history of what was
// printed.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/diag.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/print_history.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "zelk/events.h"
#include "zelk/poll_impl.h"

namespace zelk {

namespace {

using namespace outcome;
using Clock = PollClock;

constexpr std::chrono::seconds kSpoolDeadline{300};
// Printed messages go into the history once none has come for kHistoryQuiet,
// and never later than kHistoryDelayMax after the first of them.
constexpr std::chrono::milliseconds kHistoryQuiet{2};
constexpr std::chrono::milliseconds kHistoryDelayMax{50};
// The loop never waits for another process's drain of its spool: that one
// delivers the rows, and a later cycle picks up whatever it left.
constexpr std::chrono::milliseconds kNoDrainWait{0};

}  // namespace

// The deadline has passed with rows still queued (decide_cycle has looked).
// The cycle ends here when the delivery goes on: the next one looks again.
LoopOutcome PollLoop::Impl::spool_time_out() {
  print_status(kCheck, "TIMEOUT:" + o_.id + " (5m spool timeout, delivering)");
  if (auto drain = drain_spool(true)) return deliver_queued(*drain);
  if (o_.deliver_once) {
    markers_->clear_idle_ready();
    listener_->close_busy();
    return ending(LoopOutcome::Kind::kDelivered);
  }
  spool_deadline_.reset();
  return go_on();
}

LoopOutcome PollLoop::Impl::deliver_received(const std::string& text) {
  const std::string& id = o_.id;
  auto [from, body] = split_reply_to(text);
  if (markers_->take_idle_ready()) {
    if (auto queued = drain_spool(false)) {
      if (auto lost = hand_out(*queued)) return output_failed(*lost);
    }
    if (Status out = emit_event(id, from, body, o_.psyche, &output_stop_);
        !out) {
      return output_failed(out.error());
    }
    // Only now, with the line out, does the sender count it as delivered.
    listener_->acknowledge();
    note_printed(std::move(from), std::move(body), now_secs(), 0);
    if (o_.deliver_once) {
      listener_->close_busy();
      return ending(LoopOutcome::Kind::kDelivered);  // finish() records it
    }
    markers_->set_idle_ready();
    return go_on();
  }
  // Busy agent: queue it. One that cannot be stored is refused, so its
  // sender learns that it was not delivered.
  if (auto stored = insert_message(id, from, body, nestory_); !stored) {
    print_warning("Failed to store message from " +
                  (from.empty() ? std::string("anonymous") : from) +
                  " while busy; refused: " + stored.error().message);
    listener_->refuse();
  } else {
    listener_->acknowledge();
  }
  if (!spool_deadline_) spool_deadline_ = Clock::now() + kSpoolDeadline;
  return go_on();
}

LoopOutcome PollLoop::Impl::idle_delivery() {
  if (!markers_->idle_ready()) return go_on();
  if (!spool_watch_->changed()) {
    spool_deadline_.reset();  // as a drain that finds nothing
    return go_on();
  }
  auto drain = begin_drain(o_.id, nestory_, kNoDrainWait);
  if (!drain) return go_on();
  if (drain->rows().empty()) {
    spool_watch_->drained();
    spool_deadline_.reset();
    return go_on();
  }
  return deliver_queued(*drain);
}

std::optional<SpoolDrain> PollLoop::Impl::drain_spool(bool forced) {
  if (!spool_watch_->changed() && !forced) return std::nullopt;
  auto drain = begin_drain(o_.id, nestory_, kNoDrainWait);
  if (!drain) {
    spool_report_.failed("Failed to read spool of " + o_.id + ": " +
                         drain.error().message);
    return std::nullopt;
  }
  spool_report_.ok();
  return std::move(drain).value();
}

std::optional<Error> PollLoop::Impl::hand_out(SpoolDrain& drain, bool split) {
  std::optional<Error> lost;
  Status st = drain.deliver([&](const SpoolRow& row) -> Status {
    // Split as a received frame is, from its drained text.
    std::string from = row.from_id, body = row.body;
    if (split) std::tie(from, body) = split_reply_to(drained_text(row));
    Status out = emit_event(o_.id, from, body, o_.psyche, &output_stop_);
    if (!out) {
      lost = out.error();
      return out;
    }
    note_printed(std::move(from), std::move(body), row.created_at, row.id);
    return out;
  });
  if (lost) return lost;
  if (st) spool_watch_->drained();
  return std::nullopt;
}

LoopOutcome PollLoop::Impl::deliver_queued(SpoolDrain& drain) {
  markers_->clear_idle_ready();
  if (auto lost = hand_out(drain)) return output_failed(*lost);
  if (o_.deliver_once) {
    listener_->close_busy();
    return ending(LoopOutcome::Kind::kDelivered);  // finish() records them
  }
  spool_deadline_.reset();
  markers_->set_idle_ready();
  return go_on();
}

void PollLoop::Impl::note_printed(std::string from, std::string body,
                                  std::int64_t created_at,
                                  std::int64_t spool_row) {
  if (event_dropped(o_.id, from, body)) return;
  last_note_ = Clock::now();
  if (printed_.empty()) first_note_ = last_note_;
  printed_.push_back(
      {std::move(from), std::move(body), created_at, now_secs(), spool_row});
}

Clock::time_point PollLoop::Impl::history_deadline() const {
  return std::min(last_note_ + kHistoryQuiet, first_note_ + kHistoryDelayMax);
}

void PollLoop::Impl::record_history() {
  if (printed_.empty()) return;
  if (auto st = record_printed(o_.id, nestory_, printed_); !st) {
    history_report_.failed("Failed to record the history of " + o_.id + ": " +
                           st.error().message);
  } else {
    history_report_.ok();
  }
  printed_.clear();
}

}  // namespace zelk
