// The platform seam: loopback sockets and the peer checks.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "test_support.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::u8path;

// ---- Children --------------------------------------------------------------

// Connects to 127.0.0.1:args[0] as user nobody and waits for the other end
// to close.
ZELK_TEST_CHILD(foreign_peer) {
#ifndef _WIN32
  // The group goes first: once setuid has given up root, the process may no longer change its
  // group. Leaving here with 2 keeps a child that is still root from connecting and passing as the
  // foreign user.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
#endif
  std::string err;
  auto conn = platform::tcp_connect(
      "127.0.0.1", static_cast<std::uint16_t>(std::stoi(args.at(0))), 5s, &err);
  if (!conn) return 3;
  if (!conn->write_all("x", 1, &err)) return 4;
  char c;
  // A result of 0 means end of stream, so the child ends with 0 only if the other side closed in
  // order. A reset or the 30 s limit ends it with 5.
  return conn->read_some(&c, 1, Clock::now() + 30s, &err) == 0 ? 0 : 5;
}

// ---- Sockets
// ---------------------------------------------------------------------

struct Pair {
  // Declared before the streams and so destroyed after them: the port stays bound for as long as
  // either end of the pair exists.
  std::unique_ptr<platform::TcpListener> listener;
  std::uint16_t port = 0;
  std::unique_ptr<platform::TcpStream> client, server;
};

// Reads the digits after the last colon, so an address that ends in ":40123" gives 40123. Text
// without a number there makes std::stoi throw.
std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(
      std::stoi(address.substr(address.rfind(':') + 1)));
}

// Builds both ends on one thread. That works because the kernel completes the handshake for a
// listening socket by itself, so tcp_connect can return before accept is called. On a failure the
// Pair comes back partly filled, which is why callers first assert that client and server are set.
Pair connected_pair() {
  Pair p;
  std::string err;
  p.listener = platform::tcp_listen_loopback(16, &err);
  EXPECT_TRUE(p.listener) << err;
  // EXPECT only records a failure and goes on, and the ASSERT forms cannot be used in a function
  // that returns a value. The plain return keeps the null listener from being used below.
  if (!p.listener) return p;
  auto address = p.listener->local_address(&err);
  EXPECT_TRUE(address) << err;
  if (!address) return p;
  EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u) << *address;
  p.port = port_of(*address);
  EXPECT_NE(p.port, 0);
  p.client = platform::tcp_connect("127.0.0.1", p.port, 5s, &err);
  EXPECT_TRUE(p.client) << err;
  EXPECT_TRUE(p.listener->wait_pending(5000));
  p.server = p.listener->accept();
  EXPECT_TRUE(p.server);
  return p;
}

// Collects n bytes under one deadline of 10 s for the whole transfer, not for each read. Asking
// for no more than what is missing leaves later bytes in the stream: 300000 bytes take at least 73
// full buffers of 4096 and a last read of 992.
std::string read_exactly(platform::TcpStream& s, std::size_t n) {
  std::string got;
  auto deadline = Clock::now() + 10s;
  while (got.size() < n) {
    char buf[4096];
    std::string err;
    long long r =
        s.read_some(buf, std::min(sizeof buf, n - got.size()), deadline, &err);
    // End of stream (0) counts as a failure here just like an error, since n bytes were promised.
    // The short string returned then also fails the caller's comparison.
    if (r <= 0) {
      ADD_FAILURE() << "read_some: " << r << " " << err;
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

TEST(PlatformSocket, RoundTripBothWaysThenEndOfStream) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client && p.server);
  std::string err;
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  // The write needs a thread of its own: 300000 bytes may be more than the socket buffers hold,
  // and a write that waits for room would never reach the read below on the same thread.
  std::thread writer([&] {
    std::string e;
    EXPECT_TRUE(p.client->write_all(big.data(), big.size(), &e)) << e;
  });
  EXPECT_EQ(read_exactly(*p.server, big.size()), big);
  writer.join();
  ASSERT_TRUE(p.server->write_all("pong", 4, &err)) << err;
  EXPECT_EQ(read_exactly(*p.client, 4), "pong");
  EXPECT_TRUE(p.server->peer_is_same_user());
  EXPECT_TRUE(p.client->peer_is_same_user());
  // Dropping the connecting end gives the server an ordinary end of stream. An accepted stream
  // behaves differently when dropped, as AcceptedStreamEndsInOrderOnlyWhenClosedSo shows.
  p.client.reset();
  char c;
  EXPECT_EQ(p.server->read_some(&c, 1, Clock::now() + 10s, &err), 0) << err;
}

// Accepts one connection on a fresh listener whose address goes to
// args[0]/addr, reads a byte, says so in args[0]/read, and holds the
// connection until it is killed.
ZELK_TEST_CHILD(accept_and_hold) {
  const fs::path dir = u8path(args.at(0));
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  if (!listener) return 2;
  // The address is written under another name and then renamed, so a parent that polls for "addr"
  // never reads half an address.
  test::write_text(dir / "addr.tmp", *listener->local_address(&err));
  fs::rename(dir / "addr.tmp", dir / "addr");
  if (!listener->wait_pending(30000)) return 3;
  auto stream = listener->accept();
  char c;
  if (!stream || stream->read_some(&c, 1, Clock::now() + 30s, &err) != 1)
    return 4;
  test::write_text(dir / "read", "");
  std::this_thread::sleep_for(60s);
  return 0;
}

// A peer waiting for our end of stream takes it as an answer, so an
// accepted stream ends in order only through close_orderly: dropping it,
// or the death of its process, resets the connection.
TEST(PlatformSocket, AcceptedStreamEndsInOrderOnlyWhenClosedSo) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing and so convert to a plain function pointer. The unique_ptr
    // comes by reference so that a case can destroy the stream itself.
    void (*end)(std::unique_ptr<platform::TcpStream>&);
    bool orderly;
  };
  const Case cases[] = {
      {"close_orderly",
       [](std::unique_ptr<platform::TcpStream>& s) {
         std::string err;
         EXPECT_TRUE(s->close_orderly(&err)) << err;
       },
       true},
      {"dropped", [](std::unique_ptr<platform::TcpStream>& s) { s.reset(); },
       false},
  };
  if (test::under_wine()) {
    GTEST_SKIP()
        << "wine closes a socket in order even with a zero linger time";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connected_pair();
    ASSERT_TRUE(p.client && p.server);
    std::string err;
    ASSERT_TRUE(p.client->write_all("x", 1, &err)) << err;
    ASSERT_TRUE(p.client->shutdown_write(&err)) << err;
    // The byte is taken out before the stream ends. Closing a socket with unread data can reset
    // the connection by itself, which would hide the difference between the two cases.
    EXPECT_EQ(read_exactly(*p.server, 1), "x");
    c.end(p.server);
    char buf[4];
    err.clear();
    EXPECT_EQ(p.client->read_some(buf, sizeof buf, Clock::now() + 10s, &err),
              c.orderly ? 0 : -1)
        << err;
  }

  // The owner killed while it holds the connection.
  test::TempDir dir;
  auto child = test::spawn_child("accept_and_hold",
                                 {platform::path_to_utf8(dir.path())});
  ASSERT_TRUE(child);
  ASSERT_TRUE(
      test::wait_until([&] { return fs::exists(dir.path() / "addr"); }, 30s));
  std::string err;
  auto client = platform::tcp_connect(
      "127.0.0.1", port_of(test::read_text(dir.path() / "addr")), 5s, &err);
  ASSERT_TRUE(client) << err;
  ASSERT_TRUE(client->write_all("x", 1, &err)) << err;
  ASSERT_TRUE(client->shutdown_write(&err)) << err;
  // The child writes "read" after it has accepted and consumed the byte. Killing it earlier could
  // hit a connection that was still queued or had data unread, and so test something else.
  ASSERT_TRUE(
      test::wait_until([&] { return fs::exists(dir.path() / "read"); }, 30s));
  child->kill();
  char buf[4];
  err.clear();
  EXPECT_EQ(client->read_some(buf, sizeof buf, Clock::now() + 10s, &err), -1)
      << "a killed owner's connection ended in order";
}

TEST(PlatformSocket, WaitPendingTimesOutWithoutAConnection) {
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(listener) << err;
  // No client ever connects, so all three waits must report false. A zero or negative wait has to
  // come back too, although the system's poll takes a negative time-out as endless.
  EXPECT_FALSE(listener->wait_pending(50));
  EXPECT_FALSE(listener->wait_pending(0));
  EXPECT_FALSE(listener->wait_pending(-5));
}

TEST(PlatformSocket, ReadSomeHonoursItsDeadlineOnASilentPeer) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client && p.server);
  for (auto wait : {0ms, 200ms}) {
    std::string err;
    char buf[8];
    auto start = Clock::now();
    auto deadline = start + wait;
    EXPECT_EQ(p.server->read_some(buf, sizeof buf, deadline, &err), -1);
    EXPECT_EQ(err, "timed out");
    EXPECT_GE(Clock::now(), deadline) << "returned before the deadline";
    EXPECT_LT(Clock::now() - start, wait + 5s) << "overslept the deadline";
  }
  // Data that is already there is read even at a passed deadline.
  std::string err;
  ASSERT_TRUE(p.client->write_all("z", 1, &err)) << err;
  char c = 0;
  // A finished write_all does not mean that the byte has reached the other socket, so the read is
  // tried again until it has. Each try passes a deadline that is already due.
  ASSERT_TRUE(test::wait_until(
      [&] { return p.server->read_some(&c, 1, Clock::now(), &err) == 1; },
      10s));
  EXPECT_EQ(c, 'z');
}

TEST(PlatformSocket, WriteToAClosedPeerFailsWithoutEndingTheProcess) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client && p.server);
  p.server.reset();
  std::string chunk(65536, 'w'), err;
  // The first writes may succeed, because the kernel takes bytes before it learns that the peer is
  // gone. Writing goes on until one fails. On POSIX such a write raises SIGPIPE by default, which
  // would end this test process.
  bool failed = test::wait_until(
      [&] { return !p.client->write_all(chunk.data(), chunk.size(), &err); },
      20s);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(err.empty());
}

// A peer that takes nothing (it never accepts, say) fails a write at its
// deadline instead of holding the writer for ever.
TEST(PlatformSocket, WriteToAPeerThatTakesNothingEndsAtTheDeadline) {
  std::string err;
  auto listener = platform::tcp_listen_loopback(1, &err);
  ASSERT_TRUE(listener) << err;
  // The connection succeeds although nobody calls accept, since the listener's queue holds it.
  // Nothing then drains the 64 MiB written below.
  auto client = platform::tcp_connect(
      "127.0.0.1", port_of(*listener->local_address(&err)), 5s, &err);
  ASSERT_TRUE(client) << err;
  const std::string big(64 << 20, 'x');  // more than both buffers hold
  EXPECT_FALSE(
      client->write_all(big.data(), big.size(), Clock::now() + 300ms, &err));
  EXPECT_EQ(err.rfind("send: ", 0), 0u) << err;
}

TEST(PlatformSocket, ConnectErrors) {
  std::string err;
  std::uint16_t closed_port;
  {
    // The inner scope closes the listener at its brace. That yields a port number the system had
    // just handed out and on which nobody listens any more, so the connection is refused.
    auto l = platform::tcp_listen_loopback(1, &err);
    ASSERT_TRUE(l) << err;
    closed_port = port_of(*l->local_address(&err));
  }
  auto refused = platform::tcp_connect("127.0.0.1", closed_port, 5s, &err);
  EXPECT_EQ(refused, nullptr);
  std::string prefix =
      "connect(127.0.0.1:" + std::to_string(closed_port) + "): ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size()) << err;
  for (const char* host : {"localhost", "", "127.0.0.256", "[::1]"}) {
    err.clear();
    EXPECT_EQ(platform::tcp_connect(host, 1, 1s, &err), nullptr) << host;
    EXPECT_FALSE(err.empty()) << host;
  }
}

// A peer that reset before it was checked can no longer be tied to an
// owner, also when a socket listening on the peer's own address has one
// (another user could have placed it there).
TEST(PlatformSocket, ResetPeerIsNotTakenForTheListenerOnItsAddress) {
#ifdef _WIN32
  GTEST_SKIP() << "the owner lookup on Windows matches both ends in its table";
#else
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(listener) << err;
  const auto port = port_of(*listener->local_address(&err));
  const int one = 1;
  auto loopback = [](std::uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    return a;
  };
  auto as_addr = [](sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); };
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_GE(squatter, 0);
  ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose. getsockname then writes the chosen port back into `from`, which
  // the squatter binds as well.
  sockaddr_in from = loopback(0);
  ASSERT_EQ(::bind(client, as_addr(from), sizeof from), 0) << errno;
  socklen_t len = sizeof from;
  ASSERT_EQ(::getsockname(client, as_addr(from), &len), 0);
  // Linux allows this second bind because both sockets have SO_REUSEADDR set and neither is
  // listening yet. Calling listen before the bind, or leaving out the option on one of them, would
  // make it fail.
  ASSERT_EQ(::bind(squatter, as_addr(from), sizeof from), 0) << errno;
  ASSERT_EQ(::listen(squatter, 1), 0) << errno;
  sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(client, as_addr(to), sizeof to), 0) << errno;
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end.
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  ASSERT_TRUE(listener->wait_pending(10000));
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  std::string why;
  // The squatter listens on the peer's address and belongs to this user, so a lookup by address
  // alone would answer yes. The check has to say no and give a reason.
  EXPECT_FALSE(conn->peer_is_same_user(&why));
  EXPECT_FALSE(why.empty());
  ::close(squatter);
#endif
}

TEST(PlatformSocket, PeerOfAnotherUserIsNotTheSameUser) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second account; Linux root only";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as nobody";
  std::string err;
  auto listener = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(listener) << err;
  auto port = port_of(*listener->local_address(&err));
  auto child = test::spawn_child("foreign_peer", {std::to_string(port)});
  ASSERT_TRUE(child);
  ASSERT_TRUE(listener->wait_pending(20000));
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  char c;
  ASSERT_EQ(conn->read_some(&c, 1, Clock::now() + 10s, &err), 1) << err;
  // Asked while the child still holds its socket: it waits for the end of the stream, so its
  // connection has an owner to look up.
  EXPECT_FALSE(conn->peer_is_same_user());
  // The child ends with 0 only on an orderly end of stream. Dropping `conn` instead would reset
  // the connection and turn the status into 5.
  EXPECT_TRUE(conn->close_orderly(&err)) << err;
  EXPECT_EQ(child->wait_for(30s), std::optional<int>(0));
#endif
}

}  // namespace
}  // namespace zelk
