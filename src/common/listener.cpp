#include "common/listener.h"

#include <algorithm>
#include <exception>

#include "common/diag.h"
#include "common/fatal.h"
#include "common/listener_lock.h"
#include "common/loopback_address.h"
#include "common/nestory.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/platform.h"

namespace zelk {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// Waits for the recipient to close its end after our half-close: its
// orderly end of stream says it read the whole frame. Anything else is an
// error text: a reset (refused or dropped), or no answer in time.
std::optional<std::string> wait_for_close(platform::TcpStream& stream) {
  // Not past a forced end of this process: a sign-off announcement that
  // waits for its recipient must leave the ending its time.
  const auto deadline = platform::before_forced_end(
      std::chrono::steady_clock::now() + kAckTimeout);
  char buf[256];
  for (;;) {
    std::string err;
    long long n = stream.read_some(buf, sizeof buf, deadline, &err);
    if (n == 0) return std::nullopt;
    if (n < 0) return err;
    // A recipient sends nothing back; ignore stray bytes, wait for the end.
  }
}

// Stores the message in the recipient's spool; `why` says why it did not go
// direct.
Delivery spool_instead(const std::string& recipient, const std::string& sender,
                       const std::string& body, const std::string& why) {
  auto stored = insert_message(recipient, sender, body, nestory_dir());
  if (!stored) {
    return {DeliveryOutcome::Failed,
            "Failed to store message in spool: " + stored.error().message +
                " (direct delivery: " + why + ")"};
  }
  return {DeliveryOutcome::Spooled, why};
}

Delivery deliver(const std::string& recipient, const std::string& sender,
                 const std::string& body) {
  // A registered address proves the directory is there. Without one it may
  // be a fresh home: made now, the second look-up creates the registry, as
  // every first registry operation does.
  auto row = lookup_agent(recipient, find_nestory_dir());
  if (!row || !row->address) row = lookup_agent(recipient, nestory_dir());
  if (!row || !row->address) {
    return spool_instead(recipient, sender, body,
                         "no address registered for " + recipient);
  }
  // The pid comes with the address, before connecting: the recipient gives
  // a connection only so long to bring its frame.
  const std::string& address = *row->address;
  const std::optional<std::uint32_t> pid = row->pid;
  // A registry row is shared with every process of the user and must not
  // aim a sender anywhere but this machine's own listeners.
  AddressFault fault = AddressFault::Malformed;
  auto target = parse_loopback_address(address, &fault);
  if (!target) {
    return spool_instead(
        recipient, sender, body,
        fault == AddressFault::NotLoopback
            ? "registered address is not a loopback address: " + address
            : "registered address is not valid: " + address);
  }
  const fs::path dir = nestory_dir();
  std::string err;
  const auto now = std::chrono::steady_clock::now();
  const auto connect_limit =
      std::max(std::chrono::milliseconds(0),
               std::chrono::floor<std::chrono::milliseconds>(
                   platform::before_forced_end(now + kConnectTimeout) - now));
  auto stream =
      platform::tcp_connect(target->host, target->port, connect_limit, &err);
  // A recipient that died without closing leaves its row; its port may be
  // anyone's now, and its pid too: the row is stale once no listener of the
  // id runs, whoever has the pid. A listener that registered meanwhile keeps
  // its row.
  auto unreachable = [&](std::string why) {
    if (pid && look_for_listener(perch_dir(recipient)).state ==
                   ListenerLook::State::kNone) {
      bool removed = false;
      // A row left behind is removed by the next sender that cannot connect.
      (void)unregister_agent_if_unchanged(
          AgentRow{recipient, address, static_cast<std::int64_t>(*pid), ""},
          dir, &removed);
      if (removed) {
        why += " (no listener runs as " + recipient + "; registration removed)";
      }
    }
    return spool_instead(recipient, sender, body, why);
  };
  // The error names the call and the address: "connect(<address>): ...".
  if (!stream) return unreachable("Failed to connect: " + err);
  // Nothing is written to a socket that the registered process does not
  // hold: whoever listens on a dead listener's port must not read its mail.
  if (!pid) {
    stream->close_with_reset();
    return unreachable("no process registered for " + recipient);
  }
  if (!stream->peer_is_held_by(*pid, &err)) {
    stream->close_with_reset();
    return unreachable(address + " is not served by process " +
                       std::to_string(*pid) + ": " + err);
  }
  // A recipient that stops reading (its agent not reading its output, say)
  // holds the sender no longer than a recipient is given to read the frame;
  // then the message is queued instead.
  const auto mib = static_cast<long long>(body.size() / (1 << 20)) + 1;
  auto sent = write_message(
      *stream, sender, body,
      platform::before_forced_end(std::chrono::steady_clock::now() +
                                  kAckTimeout + mib * kFrameReadPerMiB));
  if (!sent) {
    stream->close_with_reset();
    return spool_instead(recipient, sender, body, sent.error().message);
  }
  if (!stream->shutdown_write(&err)) {
    stream->close_with_reset();
    return spool_instead(recipient, sender, body,
                         "Failed to end the frame: " + err);
  }
  if (auto failed = wait_for_close(*stream)) {
    // Without an acknowledgement the frame may or may not have been taken.
    // The reset makes a recipient that has not read it yet drop it; one
    // that already read it prints it twice, once from the spool: a rare
    // duplicate, never a loss.
    stream->close_with_reset();
    return spool_instead(recipient, sender, body,
                         "not acknowledged by " + address + ": " + *failed);
  }
  return {DeliveryOutcome::Direct, ""};
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::bind(
    const std::string& id, std::chrono::milliseconds poll_interval) {
  fs::path dir = nestory_dir();
  fs::path info_path = info_json_path(id);

  std::string err;
  auto socket = platform::tcp_listen_loopback(128, &err);
  if (!socket) return Error{"Failed to bind TCP listener: " + err};
  auto address = socket->local_address(&err);
  if (!address) return Error{"Failed to get local address: " + err};
  auto registered = register_agent(id, *address, dir);
  if (!registered) {
    return Error{"Failed to register address: " + registered.error().message};
  }

  std::unique_ptr<Listener> listener(new Listener());
  listener->id_ = id;
  listener->registry_dir_ = std::move(dir);
  listener->info_path_ = std::move(info_path);
  listener->poll_interval_ms_ =
      static_cast<std::uint32_t>(poll_interval.count());
  listener->socket_ = std::move(socket);
  listener->address_ = std::move(*address);
  return listener;
}

Listener::~Listener() {
  if (closed_) return;
  try {
    close_busy();
  } catch (...) {
    // Destruction must not throw; the clean-up is best effort.
  }
}

std::optional<std::string> Listener::try_receive(
    std::chrono::steady_clock::time_point deadline,
    const platform::Waker* waker) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  long long until_deadline = 0;
  if (deadline > now) {
    until_deadline = std::chrono::floor<milliseconds>(deadline - now).count();
  }
  until_deadline = std::min<long long>(until_deadline, 2147483647);
  unacknowledged_.reset();  // armed: resets
  const auto interval = static_cast<std::int32_t>(poll_interval_ms_);
  const int wait = static_cast<int>(
      std::max<long long>(0, std::min<long long>(until_deadline, interval)));

  if (!socket_->wait_pending(wait, waker)) return std::nullopt;
  auto stream = socket_->accept();
  if (!stream) return std::nullopt;
  // Another user's process may reach the loopback port too; read nothing
  // from it. Refusals and failed reads close with a reset: a sender takes
  // only our orderly close as proof of delivery and queues the message
  // otherwise.
  std::string why;
  if (!stream->peer_is_same_user(&why)) {
    if (trace_enabled()) {
      write_stderr("[LISTEN-DEBUG] refused connection: " + why + "\n");
    }
    stream->close_with_reset();
    return std::nullopt;
  }
  // Bounded, so a silent or slow peer cannot stall the poll loop.
  auto text = read_message(*stream,
                           std::chrono::steady_clock::now() + kFrameReadBound,
                           kFrameReadPerMiB);
  if (!text) {
    stream->close_with_reset();
    return std::nullopt;
  }
  unacknowledged_ = std::move(stream);
  return std::move(text).value();
}

void Listener::acknowledge() {
  if (!unacknowledged_) return;
  std::string err;
  // A failure resets instead: the sender then queues its own copy.
  (void)unacknowledged_->close_orderly(&err);
  unacknowledged_.reset();
}

void Listener::refuse() { unacknowledged_.reset(); }  // armed: resets

void Listener::close() {
  unacknowledged_.reset();
  // A row left behind is removed by a sender that finds no listener there.
  (void)unregister_agent(id_, registry_dir_);
  closed_ = true;
}

void Listener::close_busy() {
  unacknowledged_.reset();
  // A row left behind is removed by a sender that finds no listener there.
  (void)unregister_agent(id_, registry_dir_);
  mark_info_busy(info_path_);
  closed_ = true;
}

void mark_info_busy(const std::filesystem::path& info_path) {
  try {
    auto record = read_session_record(info_path);
    if (!record) return;
    record->pid = std::string("BUSY");
    auto text = try_serialize_info_json(*record);
    if (!text) return;
    // Best effort, as the whole function is.
    (void)write_atomically(info_path, *text);
  } catch (const std::exception&) {
    // Best effort by contract.
  }
}

Delivery deliver_message(const std::string& recipient,
                         const std::string& sender, const std::string& body) {
  auto valid = validate_listener_id(recipient);
  if (!valid) return {DeliveryOutcome::Failed, valid.error().message};
  try {
    // The registry keeps ids apart that the file system takes for one: a
    // message for "alice" must not reach the spool of "Alice".
    if (auto spelling = check_id_spelling(recipient); !spelling)
      return {DeliveryOutcome::Failed, spelling.error().message};
    return deliver(recipient, sender, body);
  } catch (const FatalStop& e) {
    return {DeliveryOutcome::Failed, e.what()};
  }
}

}  // namespace zelk
