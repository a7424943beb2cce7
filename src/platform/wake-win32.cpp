// Wakers on Windows: a manual-reset event for WaitForMultipleObjects, and a
// UDP socket on 127.0.0.1 connected to itself for WSAPoll, which waits on
// sockets only. Woken, the event stays set and the socket keeps one unread
// datagram, so it stays readable.
#include <atomic>
#include <memory>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

namespace {

class EventWaker final : public Waker {
 public:
  EventWaker(UniqueHandle event, SOCKET socket)
      : event_(std::move(event)), socket_(socket) {}
  ~EventWaker() override { ::closesocket(socket_); }
  EventWaker(const EventWaker&) = delete;
  EventWaker& operator=(const EventWaker&) = delete;

  void wake() override {
    if (woken_.exchange(true)) return;
    ::SetEvent(event_.get());
    const char byte = 1;
    // To itself on loopback: nothing can refuse it but a full buffer, and
    // the buffer is empty.
    (void)::send(socket_, &byte, 1, 0);
  }
  bool woken() const override { return woken_.load(); }
  HANDLE event() const { return event_.get(); }
  SOCKET socket() const { return socket_; }

 private:
  UniqueHandle event_;
  SOCKET socket_;
  std::atomic<bool> woken_{false};
};

// A non-inheritable UDP socket bound to 127.0.0.1 and connected to its own
// address; INVALID_SOCKET when that cannot be made.
SOCKET self_connected_socket() {
  if (!winsock_ready(nullptr)) return INVALID_SOCKET;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof address;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), len) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

std::shared_ptr<Waker> make_waker() {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return nullptr;
  const SOCKET socket = self_connected_socket();
  if (socket == INVALID_SOCKET) return nullptr;
  return std::make_shared<EventWaker>(std::move(event), socket);
}

HANDLE win32::waker_event(const Waker* waker) {
  const auto* w = dynamic_cast<const EventWaker*>(waker);
  return w ? w->event() : nullptr;
}

SOCKET win32::waker_socket(const Waker* waker) {
  const auto* w = dynamic_cast<const EventWaker*>(waker);
  return w ? w->socket() : INVALID_SOCKET;
}

}  // namespace zelk::platform
