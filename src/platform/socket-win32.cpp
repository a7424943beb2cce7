// Loopback TCP streams and listeners on Windows.
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "platform/socket_address.h"
#include "platform/win32_internal.h"

// After <windows.h>, which the internal header brings.
#include <mstcpip.h>

namespace zelk::platform {

using namespace win32;

// ---- Sockets -------------------------------------------------------------

// Winsock is started once, on first use, and never stopped.
bool win32::winsock_ready(std::string* err) {
  struct Startup {
    int code;
    Startup() {
      WSADATA data;
      code = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
  };
  static Startup startup;
  if (startup.code != 0)
    set_err(err, step_error("WSAStartup", static_cast<DWORD>(startup.code)));
  return startup.code == 0;
}

namespace {

// The system's message for the calling thread's last socket error, alone
// (for the listener's set-up, whose callers name the step) or after the
// call that failed.
std::string wsa_text() {
  return win_error_text(static_cast<DWORD>(::WSAGetLastError()));
}
std::string wsa_error(const char* call) {
  const auto code = static_cast<DWORD>(::WSAGetLastError());
  return step_error(call, code);
}

// Sole owner of a socket: it can be moved but not copied, and INVALID_SOCKET marks the empty
// state, in which destruction closes nothing.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(UniqueSocket&& o) noexcept
      : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    if (this != &o) reset(std::exchange(o.s_, INVALID_SOCKET));
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  // Gives up ownership without closing; the caller must close what it gets.
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  // Closes the old socket before taking the new one, so it must not be given the socket it already
  // holds: that would keep a closed handle.
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Sockets are kernel handles that child processes would otherwise inherit.
SOCKET new_socket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // WSAEINVAL here is how a system that does not know the no-inherit flag rejects it. The socket
  // is then made without the flag and inheritance is turned off afterwards; other errors go
  // straight to the caller as INVALID_SOCKET.
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                     WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET)
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT,
                             0);
  }
  return s;
}

// FIONBIO takes the opposite sense, where nonzero means nonblocking, hence the inverted value.
bool set_blocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

// Bounds how long an end of stream that WSAPoll missed can go unnoticed.
constexpr int kPollSliceMs = 250;

class WinStream final : public TcpStream {
 public:
  explicit WinStream(UniqueSocket s) : s_(std::move(s)) {}
  // An accepted stream: `local` is its listening socket's address, `remote`
  // the peer's as accept returned it.
  WinStream(UniqueSocket s, const sockaddr_storage& local,
            const sockaddr_storage& remote)
      : s_(std::move(s)), ends_(Ends{local, remote}) {}

  long long read_some(char* buf, std::size_t n, Clock::time_point deadline,
                      std::string* err) override {
    for (;;) {
      WSAPOLLFD p{};
      p.fd = s_.get();
      p.events = POLLRDNORM;
      // Waits in slices: wine's WSAPoll can miss an end of stream that came
      // in just before the call, so each slice ends with a direct look.
      int r = ::WSAPoll(&p, 1, std::min(ms_until(deadline), kPollSliceMs));
      if (r == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEINTR) continue;
        set_err(err, wsa_error("WSAPoll"));
        return -1;
      }
      if (r == 0 && !input_waiting()) {
        if (Clock::now() < deadline) continue;  // woke early
        set_err(err, "timed out");
        return -1;
      }
      int got = ::recv(s_.get(), buf,
                       static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
      if (got != SOCKET_ERROR) return got;
      int e = ::WSAGetLastError();
      if (e == WSAEINTR || e == WSAEWOULDBLOCK) continue;
      set_err(err, step_error("recv", static_cast<DWORD>(e)));
      return -1;
    }
  }

  bool write_all(const char* data, std::size_t n, Clock::time_point deadline,
                 std::string* err) override {
    if (deadline != Clock::time_point::max()) {
      // A blocking send waits this long at most; after a time-out the
      // stream is only good for closing, which is all a caller then does.
      DWORD ms = static_cast<DWORD>(std::max(1, ms_until(deadline)));
      // Fails only on a socket that no longer works, whose send fails too.
      (void)::setsockopt(s_.get(), SOL_SOCKET, SO_SNDTIMEO,
                         reinterpret_cast<const char*>(&ms), sizeof ms);
    }
    while (n > 0) {
      int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int sent = ::send(s_.get(), data, chunk, 0);
      if (sent == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEINTR) continue;
        set_err(err, wsa_error("send"));
        return false;
      }
      if (sent == 0) {
        set_err(err, "send: no bytes written");
        return false;
      }
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Whether a recv would return at once: data, end of stream or an error.
  bool input_waiting() {
    // The look must not block, so the socket is nonblocking for its duration. If the mode cannot
    // be changed, the answer is "nothing waiting" and read_some goes on polling.
    if (!set_blocking(s_.get(), false)) return false;
    char c;
    int got = ::recv(s_.get(), &c, 1, MSG_PEEK);
    // MSG_PEEK leaves the byte in place for the real recv. The error is read before blocking mode
    // is restored, since that call could overwrite it.
    bool waiting = got != SOCKET_ERROR || ::WSAGetLastError() != WSAEWOULDBLOCK;
    // Fails only on a socket that no longer works, whose next call fails too.
    (void)set_blocking(s_.get(), true);
    return waiting;
  }

  bool shutdown_write(std::string* err) override {
    if (::shutdown(s_.get(), SD_SEND) == 0) return true;
    set_err(err, wsa_error("shutdown"));
    return false;
  }

  bool close_orderly(std::string* err) override {
    if (!s_.valid()) {
      set_err(err, "stream already closed");
      return false;
    }
    LINGER l{0, 0};
    if (::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&l), sizeof l) != 0) {
      set_err(err, wsa_error("setsockopt(SO_LINGER)"));
      s_.reset();  // still armed: this close resets
      return false;
    }
    if (::closesocket(s_.release()) != 0) {
      set_err(err, wsa_error("closesocket"));
      return false;
    }
    return true;
  }

  // Does nothing on a stream that is already closed, whereas close_orderly reports that as an
  // error.
  void close_with_reset() override {
    if (!s_.valid()) return;
    // A zero linger time makes closesocket reset the connection.
    LINGER l{1, 0};
    // Cannot fail on an open socket with a valid linger value.
    (void)::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&l), sizeof l);
    s_.reset();
  }

  bool peer_is_same_user(std::string* why) override {
    sockaddr_storage mine{}, theirs{};
    return socket_ends(&mine, &theirs, why) &&
           win32::peer_is_same_user(mine, theirs, why);
  }

  bool peer_is_held_by(std::uint32_t pid, std::string* why) override {
    sockaddr_storage mine{}, theirs{};
    return socket_ends(&mine, &theirs, why) &&
           win32::peer_is_held_by(mine, theirs, pid, why);
  }

 private:
  // Our end and the peer's, as accepted or as the system reports them.
  bool socket_ends(sockaddr_storage* mine, sockaddr_storage* theirs,
                   std::string* why) {
    int ml = sizeof *mine, tl = sizeof *theirs;
    if (ends_) {
      *mine = ends_->local;
      *theirs = ends_->remote;
    } else if (::getsockname(s_.get(), reinterpret_cast<sockaddr*>(mine),
                             &ml) != 0 ||
               ::getpeername(s_.get(), reinterpret_cast<sockaddr*>(theirs),
                             &tl) != 0) {
      set_err(why, wsa_error("getpeername"));
      return false;
    }
    return true;
  }

  struct Ends {
    sockaddr_storage local, remote;
  };
  UniqueSocket s_;
  std::optional<Ends> ends_;
};

class WinListener final : public TcpListener {
 public:
  WinListener(UniqueSocket s, const sockaddr_storage& local)
      : s_(std::move(s)), local_(local) {}

  std::optional<std::string> local_address(std::string* err) override {
    sockaddr_in sin{};
    int len = sizeof sin;
    if (::getsockname(s_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      set_err(err, wsa_text());
      return std::nullopt;
    }
    return detail::ipv4_text(sin);
  }

  bool wait_pending(int timeout_ms, const Waker* waker) override {
    if (waker && waker->woken()) return false;
    WSAPOLLFD p[2] = {};
    p[0].fd = s_.get();
    p[0].events = POLLRDNORM;
    ULONG n = 1;
    // WSAPoll takes no placeholder entries: the waker's only when there is
    // one.
    if (const SOCKET w = waker_socket(waker); w != INVALID_SOCKET) {
      p[1].fd = w;
      p[1].events = POLLRDNORM;
      n = 2;
    }
    int r = ::WSAPoll(p, n, timeout_ms < 0 ? 0 : timeout_ms);
    return r > 0 && (p[0].revents & POLLRDNORM) != 0 &&
           (n == 1 || p[1].revents == 0);
  }

  std::unique_ptr<TcpStream> accept() override {
    sockaddr_storage peer{};
    int len = sizeof peer;
    UniqueSocket conn(
        ::accept(s_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    // Failures in this method give nullptr without an error text; from here on conn closes the new
    // socket on each early return.
    if (!conn.valid()) return nullptr;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()),
                           HANDLE_FLAG_INHERIT, 0);
    if (!set_blocking(conn.get(), true)) return nullptr;
    // Until close_orderly, every close resets, the system's own close of a
    // killed process included: a peer never mistakes an end for an answer.
    LINGER l{1, 0};
    if (::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&l), sizeof l) != 0) {
      return nullptr;
    }
    return std::make_unique<WinStream>(std::move(conn), local_, peer);
  }

 private:
  UniqueSocket s_;
  sockaddr_storage local_;
};

}  // namespace

std::unique_ptr<TcpStream> tcp_connect(const std::string& host,
                                       std::uint16_t port,
                                       std::chrono::milliseconds timeout,
                                       std::string* err) {
  if (!winsock_ready(err)) return nullptr;
  auto target = detail::connect_target(host, port, err);
  if (!target) return nullptr;
  const std::string& shown = target->shown;
  auto& ss = target->address;
  const auto len = static_cast<int>(target->length);
  auto fail = [&](int code) {
    set_err(err,
            step_error("connect(" + shown + ")", static_cast<DWORD>(code)));
    return nullptr;
  };

  UniqueSocket s(new_socket(ss.ss_family));
  if (!s.valid() || !set_blocking(s.get(), false))
    return fail(::WSAGetLastError());
  // Windows answers a refused SYN by sending it again, for about two
  // seconds even on loopback; without retransmissions a dead listener's
  // port is refused at once. Best effort: older systems keep the default.
  TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                 TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  (void)::WSAIoctl(s.get(), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0,
                   &returned, nullptr, nullptr);
  auto deadline = Clock::now() + timeout;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(::WSAGetLastError());
    // select rather than WSAPoll: older WSAPoll never reports a refused
    // connection.
    for (;;) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s.get(), &writable);
      FD_SET(s.get(), &failed);
      int ms = ms_until(deadline);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r == SOCKET_ERROR) return fail(::WSAGetLastError());
      if (r == 0) {
        if (Clock::now() < deadline) continue;
        set_err(err, "connect(" + shown + "): timed out");
        return nullptr;
      }
      break;
    }
    int so_error = 0;
    int sl = sizeof so_error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR,
                     reinterpret_cast<char*>(&so_error), &sl) != 0)
      return fail(::WSAGetLastError());
    if (so_error != 0) return fail(so_error);
  }
  if (!set_blocking(s.get(), true)) return fail(::WSAGetLastError());
  return std::make_unique<WinStream>(std::move(s));
}

std::unique_ptr<TcpListener> tcp_listen_loopback(int backlog,
                                                 std::string* err) {
  if (!winsock_ready(err)) return nullptr;
  UniqueSocket s(new_socket(AF_INET));
  if (!s.valid()) {
    set_err(err, wsa_text());
    return nullptr;
  }
  // No other socket may take over the port while we hold it.
  BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in sin = detail::loopback_any_port();
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(s.get(), backlog) != 0) {
    set_err(err, wsa_text());
    return nullptr;
  }
  sockaddr_storage local{};
  int len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    set_err(err, wsa_text());
    return nullptr;
  }
  return std::make_unique<WinListener>(std::move(s), local);
}
}  // namespace zelk::platform
