// The loopback receiving end of a listener, and direct delivery to another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace zelk {

namespace platform {
class TcpListener;
class TcpStream;
class Waker;
}  // namespace platform

class Listener final {
 public:
  // Binds 127.0.0.1:0 (backlog 128) and registers the address. Error texts:
  // "Failed to bind TCP listener: {}", "Failed to get local address: {}",
  // "Failed to register address: {}".
  static Result<std::unique_ptr<Listener>> bind(
      const std::string& id, std::chrono::milliseconds poll_interval);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // One message, waiting at most until deadline and the poll interval given
  // to bind, and not past the moment waker (when given) is woken. Its sender
  // waits for acknowledge(): call it once the message is printed or
  // stored. A message left unacknowledged (the next try_receive, close, or
  // the process ending first) resets its connection, and the sender queues
  // it in the spool itself.
  std::optional<std::string> try_receive(
      std::chrono::steady_clock::time_point deadline,
      const platform::Waker* waker = nullptr);
  // Tells the sender of the last message that it has been taken care of.
  void acknowledge();
  // Tells it that it has not: the sender then queues it itself.
  void refuse();
  void close();       // unregister
  void close_busy();  // unregister + mark info.json busy
  const std::string& address() const { return address_; }

 private:
  Listener() = default;
  std::string id_;
  std::filesystem::path registry_dir_;
  std::filesystem::path info_path_;
  std::uint32_t poll_interval_ms_ = 0;
  std::unique_ptr<platform::TcpListener> socket_;
  std::unique_ptr<platform::TcpStream> unacknowledged_;
  std::string address_;
  bool closed_ = false;
};

// Longest time one frame may take to arrive once its connection is
// accepted, plus kFrameReadPerMiB for each MiB of payload it declares.
inline constexpr std::chrono::milliseconds kFrameReadBound{2000};
inline constexpr std::chrono::milliseconds kFrameReadPerMiB{500};
// Longest time a sender waits for the recipient to close after the frame.
// A recipient takes connections between cycles, and one cycle may spend a
// few SQLite busy waits (5 s each) first; beyond this the message is queued
// in its spool as well.
inline constexpr std::chrono::milliseconds kAckTimeout{15000};

void mark_info_busy(const std::filesystem::path& info_path);

enum class DeliveryOutcome { Direct, Spooled, Failed };
struct Delivery {
  DeliveryOutcome outcome = DeliveryOutcome::Failed;
  std::string detail;  // why direct delivery or the spool failed
};
// Direct to the recipient's registered address (loopback only), else into
// its spool. Direct means the recipient closed the connection in order after
// reading the whole frame; a reset, an error or no answer within kAckTimeout
// queues the message instead.
Delivery deliver_message(const std::string& recipient,
                         const std::string& sender, const std::string& body);

}  // namespace zelk
