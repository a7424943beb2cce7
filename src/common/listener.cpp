#include "listener.h"

#include <algorithm>
#include <exception>

#include "diag.h"
#include "fatal.h"
#include "nestory.h"
#include "platform/platform.h"
#include "protocol.h"
#include "registry.h"
#include "spool.h"
#include "types.h"

namespace zelk {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Dotted decimal, four parts 0..255, no leading zeros.
bool is_ipv4(const std::string& s) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? s.find('.', start) : s.size();
    if (end == std::string::npos) return false;
    std::string num = s.substr(start, end - start);
    if (!all_digits(num) || num.size() > 3) return false;
    if (num.size() > 1 && num[0] == '0') return false;
    if (std::stoi(num) > 255) return false;
    start = end + 1;
  }
  return true;
}

// Eight groups of up to four hex digits, at most one "::", and optionally a
// dotted IPv4 address in place of the last two groups.
bool is_ipv6(const std::string& s) {
  if (s.empty()) return false;
  auto gap = s.find("::");
  if (gap != std::string::npos && s.find("::", gap + 1) != std::string::npos) {
    return false;
  }
  auto count_groups = [](const std::string& part, bool may_end_in_v4,
                         int& groups) {
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      std::size_t end = part.find(':', start);
      std::string g = part.substr(
          start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos && may_end_in_v4 &&
          g.find('.') != std::string::npos) {
        if (!is_ipv4(g)) return false;
        groups += 2;
        return true;
      }
      if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), is_hex)) {
        return false;
      }
      ++groups;
      if (end == std::string::npos) return true;
      start = end + 1;
    }
  };
  int groups = 0;
  if (gap == std::string::npos) {
    return count_groups(s, true, groups) && groups == 8;
  }
  if (!count_groups(s.substr(0, gap), false, groups) ||
      !count_groups(s.substr(gap + 2), true, groups)) {
    return false;
  }
  return groups <= 7;
}

struct SocketAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddress> parse_socket_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (!all_digits(port)) return std::nullopt;
  unsigned long value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!is_ipv6(host)) return std::nullopt;
  } else if (!is_ipv4(host)) {
    return std::nullopt;
  }
  return SocketAddress{host, static_cast<std::uint16_t>(value)};
}

// Only this machine's own listeners are ever contacted: a registry row is
// shared with every process of the user and must not aim a sender anywhere
// else.
bool is_loopback(const std::string& host) {
  if (host.find(':') == std::string::npos) {
    return host.rfind("127.", 0) == 0 && is_ipv4(host);
  }
  // ::1 in any spelling: every group zero but the last, which is 1. An
  // IPv4 tail (mapped addresses) is never taken for loopback.
  if (!is_ipv6(host) || host.find('.') != std::string::npos) return false;
  const auto last = host.rfind(':');
  const std::string tail = host.substr(last + 1);
  const auto digit = tail.find_first_not_of('0');
  return digit != std::string::npos && tail.substr(digit) == "1" &&
         host.substr(0, last).find_first_not_of("0:") == std::string::npos;
}

// Waits for the recipient to close its end after our half-close: its
// orderly end of stream says it read the whole frame. Anything else is an
// error text: a reset (refused or dropped), or no answer in time.
std::optional<std::string> wait_for_close(platform::TcpStream& stream) {
  const auto deadline = std::chrono::steady_clock::now() + kAckTimeout;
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
  auto address = lookup_agent_address(recipient, find_home_dir() / "nestory");
  if (!address) address = lookup_agent_address(recipient, nestory_dir());
  if (!address) {
    return spool_instead(recipient, sender, body,
                         "no address registered for " + recipient);
  }
  auto target = parse_socket_address(*address);
  if (!target) {
    return spool_instead(recipient, sender, body,
                         "registered address is not valid: " + *address);
  }
  if (!is_loopback(target->host)) {
    return spool_instead(recipient, sender, body,
                         "registered address is not a loopback address: " +
                             *address);
  }
  // Looked up before connecting: the recipient gives a connection only so
  // long to bring its frame.
  const fs::path dir = nestory_dir();
  auto pid = lookup_agent_pid(recipient, dir);
  std::string err;
  auto stream =
      platform::tcp_connect(target->host, target->port, kConnectTimeout, &err);
  // A recipient that died without closing leaves its row; its port may be
  // anyone's now.
  auto unreachable = [&](std::string why) {
    if (pid && !process_alive(*pid)) {
      (void)unregister_agent(recipient, dir);
      why += " (process " + std::to_string(*pid) +
             " is gone; registration removed)";
    }
    return spool_instead(recipient, sender, body, why);
  };
  if (!stream) return unreachable("Failed to connect to " + *address + ": " + err);
  // Nothing is written to a socket that the registered process does not
  // hold: whoever listens on a dead listener's port must not read its mail.
  if (!pid) {
    stream->close_with_reset();
    return unreachable("no process registered for " + recipient);
  }
  if (!stream->peer_is_held_by(*pid, &err)) {
    stream->close_with_reset();
    return unreachable(*address + " is not served by process " +
                       std::to_string(*pid) + ": " + err);
  }
  // A recipient that stops reading (its agent not reading its output, say)
  // holds the sender no longer than a recipient is given to read the frame;
  // then the message is queued instead.
  const auto mib = static_cast<long long>(body.size() / (1 << 20)) + 1;
  auto sent = write_message(*stream, sender, body,
                            std::chrono::steady_clock::now() + kAckTimeout +
                                mib * kFrameReadPerMiB);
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
                         "not acknowledged by " + *address + ": " + *failed);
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
    std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  long long until_deadline = 0;
  if (deadline > now) {
    until_deadline =
        std::chrono::floor<milliseconds>(deadline - now).count();
  }
  until_deadline = std::min<long long>(until_deadline, 2147483647);
  unacknowledged_.reset();  // armed: resets
  const auto interval = static_cast<std::int32_t>(poll_interval_ms_);
  const int wait = static_cast<int>(
      std::max<long long>(0, std::min<long long>(until_deadline, interval)));

  if (!socket_->wait_pending(wait)) return std::nullopt;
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
  (void)unregister_agent(id_, registry_dir_);
  closed_ = true;
}

void Listener::close_busy() {
  unacknowledged_.reset();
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
    (void)write_file(info_path, *text);
  } catch (const std::exception&) {
    // Best effort by contract.
  }
}

Delivery deliver_message(const std::string& recipient,
                         const std::string& sender, const std::string& body) {
  auto valid = validate_listener_id(recipient);
  if (!valid) return {DeliveryOutcome::Failed, valid.error().message};
  try {
    return deliver(recipient, sender, body);
  } catch (const FatalStop& e) {
    return {DeliveryOutcome::Failed, e.what()};
  }
}

}  // namespace zelk
