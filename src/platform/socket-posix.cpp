// Loopback TCP streams and listeners on POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/poll.h>  // <poll.h> would find src/zelk/poll.h
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/socket_address.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

namespace {

// Reads and writes pass MSG_DONTWAIT and do their waiting in poll, so deadlines hold whether the
// descriptor is blocking, as from accept, or non-blocking, as from tcp_connect.
class PosixStream final : public TcpStream {
 public:
  explicit PosixStream(UniqueFd fd) : fd_(std::move(fd)) {}
  // An accepted stream: `local` is its listening socket's address, `remote`
  // the peer's as accept returned it.
  PosixStream(UniqueFd fd, const sockaddr_storage& local,
              const sockaddr_storage& remote)
      : fd_(std::move(fd)), local_(local), remote_(remote) {}

  long long read_some(char* buf, std::size_t n, Clock::time_point deadline,
                      std::string* err) override {
    // What has arrived already is taken without a poll first.
    for (;;) {
      ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
      // Zero means that the peer has ended its side in order; errors and time-outs return -1.
      // Since recv comes first, data that is already there is delivered even when the deadline has
      // passed.
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        set_err(err, step_error("recv", errno));
        return -1;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // Anything but an error or a real time-out leads back to recv: an interrupted poll, one that
      // ended a little early, and a hang-up, whose cause recv then reports.
      int r = ::poll(&p, 1, ms_until(deadline));
      if (r < 0 && errno != EINTR) {
        set_err(err, step_error("poll", errno));
        return -1;
      }
      if (r == 0 && Clock::now() >= deadline) {
        set_err(err, "timed out");
        return -1;
      }
    }
  }

  bool write_all(const char* data, std::size_t n, Clock::time_point deadline,
                 std::string* err) override {
    while (n > 0) {
      // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error here instead of a SIGPIPE,
      // which would end the process by default.
      ssize_t sent = ::send(fd_.get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_.get(), POLLOUT, 0};
        // The deadline matters only while the send buffer is full. Other poll results go back to
        // send, which reports the socket's own error.
        if (::poll(&p, 1, ms_until(deadline)) == 0 &&
            Clock::now() >= deadline) {
          set_err(err, "send: timed out");
          return false;
        }
        continue;
      }
      if (sent < 0) {
        set_err(err, step_error("send", errno));
        return false;
      }
      if (sent == 0) {
        set_err(err, "send: no bytes written");
        return false;
      }
      // send may take only part of the data: with 10 bytes to go and 6 taken, the next round sends
      // the last 4. After a failure, part of the data may already be on its way.
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  bool shutdown_write(std::string* err) override {
    // The peer reads end of stream after the data sent so far, while this side can go on reading.
    // The descriptor stays open and still needs a close.
    if (::shutdown(fd_.get(), SHUT_WR) == 0) return true;
    set_err(err, step_error("shutdown", errno));
    return false;
  }

  bool close_orderly(std::string* err) override {
    if (!fd_.valid()) {
      set_err(err, "stream already closed");
      return false;
    }
    // Linger is switched off before the close, which then ends with a normal FIN while the system
    // goes on delivering what is queued. With the zero linger still set, the same close would
    // reset the connection.
    linger l{0, 0};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      set_err(err, step_error("setsockopt(SO_LINGER)", errno));
      fd_.reset();  // still armed: this close resets
      return false;
    }
    // Released first, so that the destructor does not close the same number again, which by then
    // may belong to another file.
    if (::close(fd_.release()) != 0) {
      set_err(err, step_error("close", errno));
      return false;
    }
    return true;
  }

  void close_with_reset() override {
    if (!fd_.valid()) return;
    // Linger on with a zero time-out: close() sends RST and drops what is
    // still queued either way.
    linger l{1, 0};
    // Cannot fail on an open socket with a valid linger value.
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

  bool peer_is_same_user(std::string* why) override {
    sockaddr_storage mine, theirs;
    // The qualified name is needed, since the member of the same name hides the function in posix.
    // If the addresses cannot be found, the answer is false.
    return ends(&mine, &theirs, why) &&
           posix::peer_is_same_user(mine, theirs, why);
  }

  bool peer_is_held_by(std::uint32_t pid, std::string* why) override {
    sockaddr_storage mine, theirs;
    return ends(&mine, &theirs, why) &&
           posix::peer_is_held_by(mine, theirs, pid, why);
  }

 private:
  // Our end and the peer's, as accepted or as the system reports them.
  bool ends(sockaddr_storage* mine, sockaddr_storage* theirs,
            std::string* why) {
    *mine = local_.value_or(sockaddr_storage{});
    *theirs = remote_.value_or(sockaddr_storage{});
    socklen_t ml = sizeof *mine, tl = sizeof *theirs;
    // Only an end without a stored address is asked for. For an accepted stream this also works
    // after the peer has gone, when getpeername would fail.
    if (!local_ &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(mine), &ml) != 0) {
      set_err(why, step_error("getsockname", errno));
      return false;
    }
    if (!remote_ &&
        ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(theirs), &tl) !=
            0) {
      set_err(why, step_error("getpeername", errno));
      return false;
    }
    return true;
  }

  UniqueFd fd_;
  // Both set for accepted streams and both empty for connected ones, depending on the constructor.
  std::optional<sockaddr_storage> local_, remote_;
};

class PosixListener final : public TcpListener {
 public:
  PosixListener(UniqueFd fd, const sockaddr_storage& local)
      : fd_(std::move(fd)), local_(local) {}

  std::optional<std::string> local_address(std::string* err) override {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len) !=
        0) {
      set_err(err, errno_text(errno));
      return std::nullopt;
    }
    return detail::ipv4_text(sin);
  }

  bool wait_pending(int timeout_ms, const Waker* waker) override {
    if (waker && waker->woken()) return false;
    pollfd p[2] = {{fd_.get(), POLLIN | POLLRDNORM, 0},
                   {waker_fd(waker), POLLIN, 0}};
    int r = ::poll(p, 2, timeout_ms < 0 ? 0 : timeout_ms);
    return r > 0 && (p[0].revents & (POLLIN | POLLRDNORM)) != 0 &&
           p[1].revents == 0;
  }

  std::unique_ptr<TcpStream> accept() override {
    int fd;
    sockaddr_storage peer{};
    socklen_t len;
    do {
      // accept4 overwrites len with the size of the address it returns, so it is set again before
      // each retry.
      len = sizeof peer;
      fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    // Blocking, like the listening socket (accept4 takes no flags from it),
    // and armed to reset: it inherits the listening socket's zero linger.
    return std::make_unique<PosixStream>(UniqueFd(fd), local_, peer);
  }

 private:
  UniqueFd fd_;
  sockaddr_storage local_;
};

}  // namespace

std::unique_ptr<TcpStream> tcp_connect(const std::string& host,
                                       std::uint16_t port,
                                       std::chrono::milliseconds timeout,
                                       std::string* err) {
  auto target = detail::connect_target(host, port, err);
  if (!target) return nullptr;
  const std::string& shown = target->shown;
  auto& ss = target->address;
  const auto len = static_cast<socklen_t>(target->length);
  auto fail = [&](int e) {
    set_err(err, step_error("connect(" + shown + ")", e));
    return nullptr;
  };

  UniqueFd fd(
      ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(errno);
  auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, ms_until(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno);
      if (r == 0) {
        if (Clock::now() < deadline) continue;
        set_err(err, "connect(" + shown + "): timed out");
        return nullptr;
      }
      break;
    }
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0)
      return fail(errno);
    if (so_error != 0) return fail(so_error);
  }
  // Left non-blocking: every read polls first, and a full send buffer
  // is waited out in write_all.
  return std::make_unique<PosixStream>(std::move(fd));
}

std::unique_ptr<TcpListener> tcp_listen_loopback(int backlog,
                                                 std::string* err) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  sockaddr_in sin = detail::loopback_any_port();
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  // Accepted sockets inherit this: until close_orderly, every close of one
  // resets, the system's own close of a killed process included, so a peer
  // never mistakes an end for an answer.
  linger l{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  // Every accepted connection's local end: asked once, not per connection.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    set_err(err, errno_text(errno));
    return nullptr;
  }
  return std::make_unique<PosixListener>(std::move(fd), local);
}

}  // namespace zelk::platform