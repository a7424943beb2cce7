#include "common/listener.h"
#include "common/listener_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/nestory.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/platform.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <unistd.h>
#endif

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ScopedHome;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(
      std::stoul(address.substr(address.rfind(':') + 1)));
}

std::unique_ptr<platform::TcpStream> connect_to(const std::string& address) {
  std::string err;
  auto s =
      platform::tcp_connect("127.0.0.1", port_of(address), seconds(2), &err);
  EXPECT_TRUE(s) << "connect to " << address << ": " << err;
  return s;
}

// A loopback address on which nothing listens any more.
std::string closed_address() {
  std::string err;
  auto l = platform::tcp_listen_loopback(1, &err);
  EXPECT_TRUE(l) << err;
  return l ? l->local_address(&err).value_or("127.0.0.1:1") : "127.0.0.1:1";
}

std::unique_ptr<Listener> bind_ok(const std::string& id,
                                  milliseconds poll = milliseconds(5000)) {
  auto l = Listener::bind(id, poll);
  EXPECT_TRUE(l.ok()) << l.error().message;
  return l.ok() ? std::move(l).value() : nullptr;
}

std::vector<SpoolRow> spooled(const std::string& id) {
  auto rows = list_undelivered(id, nestory_dir());
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  return rows.ok() ? *rows : std::vector<SpoolRow>{};
}

// Runs deliver_message on another thread: a direct delivery completes only
// once the recipient has read the frame and closed.
std::future<Delivery> deliver_async(const std::string& recipient,
                                    const std::string& sender,
                                    const std::string& body) {
  return std::async(std::launch::async,
                    [=] { return deliver_message(recipient, sender, body); });
}

// Writes a record for id with a numeric pid and every optional field set.
InfoJson write_record(const std::string& id) {
  fs::create_directories(perch_dir(id));
  InfoJson r;
  r.zelk_id = id;
  r.started = "2025-01-31 14:05:09 PT";
  r.mode = "msg";
  r.pid = std::uint32_t{4242};
  r.session_id = "sid";
  r.state = PerchState::Live;
  r.parent_pid = 17u;
  r.parent_id = "pid-x";
  r.agent_id = "agent-y";
  r.cwd = "C:/work/repo";
  r.project_history = {
      {"zelk", "main", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"}};
  write_session_record(id, r);
  return r;
}

TEST(ListenerBind, TwoListenersReachEachOtherDirectly) {
  ScopedHome home;
  auto a = bind_ok("alpha");
  auto b = bind_ok("beta");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(), b->address());
  EXPECT_EQ(a->address().rfind("127.0.0.1:", 0), 0u) << a->address();
  const fs::path dir = nestory_dir();
  EXPECT_EQ(lookup_agent_address("alpha", dir), a->address());
  EXPECT_EQ(lookup_agent_address("beta", dir), b->address());
  EXPECT_EQ(lookup_agent_pid("beta", dir), platform::current_pid());

  auto pending = deliver_async("beta", "alpha", "hello\nthere");
  EXPECT_EQ(b->try_receive(Clock::now() + seconds(10)),
            "__REPLY_TO__:alpha\nhello\nthere\n");
  b->acknowledge();
  Delivery d = pending.get();
  EXPECT_EQ(d.outcome, DeliveryOutcome::Direct) << d.detail;
  EXPECT_TRUE(spooled("beta").empty());
  EXPECT_EQ(a->try_receive(Clock::now()), std::nullopt);
}

TEST(ListenerBind, UnusableRegistryIsABindError) {
  ScopedHome home;
  // A directory where the registry database should be cannot be opened.
  fs::create_directories(nestory_dir() / ".registry");
  auto l = Listener::bind("alpha", milliseconds(100));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message.rfind("Failed to register address: ", 0), 0u)
      << l.error().message;
}

TEST(ListenerReceive, PastDeadlineTakesOnlyWhatIsPending) {
  ScopedHome home;
  auto l = bind_ok("alpha", milliseconds(60000));
  ASSERT_TRUE(l);
  auto start = Clock::now();
  EXPECT_EQ(l->try_receive(start - seconds(1)), std::nullopt);
  EXPECT_LT(Clock::now() - start, seconds(5));

  auto pending = deliver_async("alpha", "", "ping");
  std::optional<std::string> got;
  EXPECT_TRUE(test::wait_until(
      [&] {
        return (got = l->try_receive(Clock::now() - seconds(1))).has_value();
      },
      seconds(5)));
  EXPECT_EQ(got, "ping\n");
  l->acknowledge();
  EXPECT_EQ(pending.get().outcome, DeliveryOutcome::Direct);
}

// The sender counts a message as delivered only once the listener has
// acknowledged it; a message the listener never got to acknowledge is
// queued by its sender instead.
TEST(ListenerReceive, OnlyAnAcknowledgedMessageCountsAsDelivered) {
  enum class Then { Acknowledge, ReceiveAgain, Close, Destroy };
  struct Case {
    const char* name;
    Then then;
    DeliveryOutcome want;
  };
  const Case cases[] = {
      {"acknowledged", Then::Acknowledge, DeliveryOutcome::Direct},
      {"next receive first", Then::ReceiveAgain, DeliveryOutcome::Spooled},
      {"closed first", Then::Close, DeliveryOutcome::Spooled},
      {"destroyed first", Then::Destroy, DeliveryOutcome::Spooled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want != DeliveryOutcome::Direct && test::under_wine()) {
      std::printf("skipped \"%s\": wine may close a reset socket in order\n",
                  c.name);
      continue;
    }
    ScopedHome home;
    auto l = bind_ok("alpha");
    ASSERT_TRUE(l);
    auto pending = deliver_async("alpha", "beta", c.name);
    ASSERT_EQ(l->try_receive(Clock::now() + seconds(10)),
              "__REPLY_TO__:beta\n" + std::string(c.name) + "\n");
    // Not answered yet: the sender is still waiting.
    EXPECT_EQ(pending.wait_for(milliseconds(200)), std::future_status::timeout);
    switch (c.then) {
      case Then::Acknowledge: l->acknowledge(); break;
      case Then::ReceiveAgain: (void)l->try_receive(Clock::now()); break;
      case Then::Close: l->close(); break;
      case Then::Destroy: l.reset(); break;
    }
    Delivery d = pending.get();
    EXPECT_EQ(d.outcome, c.want) << d.detail;
    auto rows = spooled("alpha");
    EXPECT_EQ(rows.size(), c.want == DeliveryOutcome::Direct ? 0u : 1u);
  }
}

TEST(ListenerReceive, FarDeadlineWaitsOnlyThePollInterval) {
  ScopedHome home;
  auto l = bind_ok("alpha", milliseconds(200));
  ASSERT_TRUE(l);
  auto start = Clock::now();
  EXPECT_EQ(l->try_receive(start + std::chrono::hours(24)), std::nullopt);
  EXPECT_LT(Clock::now() - start, seconds(20));
}

TEST(ListenerReceive, FullSizeFrameArrives) {
  ScopedHome home;
  auto l = bind_ok("alpha");
  ASSERT_TRUE(l);
  // With the line feed the payload is exactly the largest allowed.
  const std::string body(MAX_MESSAGE_BYTES - 1, 'x');
  Delivery d;
  std::thread sender([&] { d = deliver_message("alpha", "", body); });
  auto got = l->try_receive(Clock::now() + seconds(30));
  l->acknowledge();
  sender.join();
  EXPECT_EQ(d.outcome, DeliveryOutcome::Direct) << d.detail;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), MAX_MESSAGE_BYTES);
  EXPECT_TRUE(spooled("alpha").empty());
}

// Peers that never complete a good frame: each call yields nothing, within
// the read bound, and the listener then takes a good frame as usual.
TEST(ListenerReceive, BadPeersDoNotHoldTheLoop) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;  // false: the connection stays open
    bool trickle;      // one more byte every 300 ms while open
  };
  const Case cases[] = {
      {"silent", "", false, false},
      {"trickling", be32(64), false, true},
      {"declares 16 MiB + 1", be32(MAX_MESSAGE_BYTES + 1), false, false},
      {"closes inside the prefix", std::string("\0\0", 2), true, false},
      {"closes inside the payload", be32(10) + "abc", true, false},
      {"not UTF-8", be32(2) + "\xC3\x28", false, false},
  };
  ScopedHome home;
  auto l = bind_ok("alpha", milliseconds(5000));
  ASSERT_TRUE(l);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connect_to(l->address());
    ASSERT_TRUE(peer);
    std::string err;
    if (!c.sent.empty()) {
      ASSERT_TRUE(peer->write_all(c.sent.data(), c.sent.size(), &err)) << err;
    }
    if (c.close_after) peer.reset();

    // Keeps an open peer going (trickling if asked) until the call is over,
    // but closes it after 8 s so that an unbounded read fails the test
    // instead of hanging it.
    std::atomic<bool> done{false};
    std::thread keeper([&] {
      const auto give_up = Clock::now() + seconds(8);
      std::string e;
      while (peer && !done && Clock::now() < give_up) {
        if (c.trickle && !peer->write_all("a", 1, &e)) break;
        std::this_thread::sleep_for(milliseconds(c.trickle ? 300 : 20));
      }
      peer.reset();
    });
    auto start = Clock::now();
    auto got = l->try_receive(Clock::now() + seconds(60));
    auto took = Clock::now() - start;
    done = true;
    keeper.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_LT(took, seconds(5));

    auto pending = deliver_async("alpha", "beta", c.name);
    EXPECT_EQ(l->try_receive(Clock::now() + seconds(10)),
              "__REPLY_TO__:beta\n" + std::string(c.name) + "\n");
    l->acknowledge();
    EXPECT_EQ(pending.get().outcome, DeliveryOutcome::Direct);
  }
}

TEST(ListenerClose, CloseAndDestructionTable) {
  enum class Ending { Close, CloseBusy, DestroyOnly };
  struct Case {
    const char* name;
    Ending ending;
    bool marks_busy;
  };
  const Case cases[] = {
      {"close", Ending::Close, false},
      {"close_busy", Ending::CloseBusy, true},
      {"destruction only", Ending::DestroyOnly, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    const fs::path dir = nestory_dir();
    const InfoJson record = write_record("alpha");
    auto l = bind_ok("alpha");
    ASSERT_TRUE(l);
    ASSERT_TRUE(lookup_agent_address("alpha", dir).has_value());

    if (c.ending == Ending::Close) l->close();
    if (c.ending == Ending::CloseBusy) l->close_busy();
    if (c.ending != Ending::DestroyOnly) {
      EXPECT_EQ(lookup_agent_address("alpha", dir), std::nullopt);
      // Another registration of the id: destruction must leave it alone.
      ASSERT_TRUE(register_agent("alpha", "127.0.0.1:9", dir).ok());
    }
    const std::string before = test::read_text(info_json_path("alpha"));
    l.reset();

    InfoJson want = record;
    if (c.marks_busy) want.pid = std::string("BUSY");
    EXPECT_EQ(read_session_record(info_json_path("alpha")), want);
    if (c.ending == Ending::DestroyOnly) {
      EXPECT_EQ(lookup_agent_address("alpha", dir), std::nullopt);
    } else {
      EXPECT_EQ(lookup_agent_address("alpha", dir), "127.0.0.1:9");
      EXPECT_EQ(test::read_text(info_json_path("alpha")), before);
    }
  }
}

TEST(MarkInfoBusy, KeepsTheOtherFields) {
  ScopedHome home;
  const InfoJson record = write_record("alpha");
  const fs::path path = info_json_path("alpha");
  // Members the typed read does not know are not carried over.
  std::string text = test::read_text(path);
  text.insert(text.size() - 1, ",\"extra\":1");
  test::write_text(path, text);

  mark_info_busy(path);
  InfoJson want = record;
  want.pid = std::string("BUSY");
  EXPECT_EQ(test::read_text(path), serialize_info_json(want));

  // Nothing to mark: the files are left as they are.
  mark_info_busy(perch_dir("alpha") / "missing.json");
  EXPECT_FALSE(path_exists(perch_dir("alpha") / "missing.json"));
  test::write_text(path, "{\"zelk_id\":");
  mark_info_busy(path);
  EXPECT_EQ(test::read_text(path), "{\"zelk_id\":");
}

TEST(DeliverMessage, UnregisteredIdGoesToTheSpool) {
  ScopedHome home;
  ASSERT_FALSE(fs::exists(home.path() / "nestory"));
  Delivery d = deliver_message("nobody", "alpha", "hi there");
  EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.detail;
  // Even on a fresh home the look-up leaves the registry behind, as every
  // first registry operation does.
  EXPECT_TRUE(fs::exists(home.path() / "nestory" / ".registry"));
  auto rows = spooled("nobody");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alpha");
  EXPECT_EQ(rows[0].body, "hi there");
}

TEST(DeliverMessage, MalformedAddressGoesToTheSpool) {
  ScopedHome home;
  const fs::path dir = nestory_dir();
  for (const char* address : {"localhost:80", "127.0.0.1", "127.0.0.1:65536",
                              "127.0.0.01:80", "[::1:80", "::1:80"}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(register_agent("odd", address, dir).ok());
    EXPECT_EQ(deliver_message("odd", "", address).outcome,
              DeliveryOutcome::Spooled);
    // Not parseable: no connection attempt, so the live row stays.
    EXPECT_EQ(lookup_agent_address("odd", dir), address);
  }
  EXPECT_EQ(spooled("odd").size(), 6u);
}

TEST(DeliverMessage, InvalidRecipientCreatesNothing) {
  ScopedHome home;
  for (const char* id : {"", "..", "a/b", "a:b"}) {
    SCOPED_TRACE(id);
    Delivery d = deliver_message(id, "alpha", "hi");
    EXPECT_EQ(d.outcome, DeliveryOutcome::Failed);
    EXPECT_FALSE(d.detail.empty());
  }
  EXPECT_TRUE(fs::is_empty(home.path())) << "something was created";
}

TEST(DeliverMessage, SpoolFailureIsReported) {
  ScopedHome home;
  // A file where the recipient's perch directory should be.
  test::write_text(nestory_dir() / "blocked", "");
  Delivery d = deliver_message("blocked", "alpha", "hi");
  EXPECT_EQ(d.outcome, DeliveryOutcome::Failed);
  EXPECT_EQ(d.detail.rfind("Failed to store message in spool: ", 0), 0u)
      << d.detail;
  EXPECT_NE(d.detail.find("no address registered"), std::string::npos)
      << d.detail;
}

TEST(DeliverMessage, UnusableHomeIsAFailureNotAStop) {
  ScopedHome home;
  const fs::path file = home.path() / "not-a-directory";
  test::write_text(file, "");
  std::string err;
  ASSERT_TRUE(
      platform::set_env("DRAV_HOME", platform::path_to_utf8(file), &err))
      << err;
  Delivery d;
  EXPECT_NO_THROW(d = deliver_message("alpha", "beta", "hi"));
  EXPECT_EQ(d.outcome, DeliveryOutcome::Failed);
  EXPECT_EQ(d.detail.rfind("Failed to", 0), 0u) << d.detail;
}

// Wine closes a socket in order even with a zero linger time, where
// Windows resets it.
bool resets_are_orderly() { return test::under_wine(); }

// A stand-in recipient: a bare loopback socket registered under id.
std::unique_ptr<platform::TcpListener> fake_recipient(const std::string& id) {
  std::string err;
  auto server = platform::tcp_listen_loopback(16, &err);
  EXPECT_TRUE(server) << err;
  if (!server) return nullptr;
  auto address = server->local_address(&err);
  EXPECT_TRUE(address) << err;
  EXPECT_TRUE(register_agent(id, address.value_or(""), nestory_dir()).ok());
  return server;
}

TEST(DeliverMessage, OnlyAnOrderlyCloseAfterTheFrameCountsAsDelivered) {
  enum class Answer {
    ReadThenClose,
    ResetUnread,
    ReadThenReset,
    CloseListening
  };
  struct Case {
    const char* name;
    Answer answer;
    DeliveryOutcome want;
  };
  const Case cases[] = {
      {"reads the frame, then closes", Answer::ReadThenClose,
       DeliveryOutcome::Direct},
      {"resets without reading", Answer::ResetUnread, DeliveryOutcome::Spooled},
      {"reads the frame, then resets", Answer::ReadThenReset,
       DeliveryOutcome::Spooled},
      {"closes its socket with the connection waiting", Answer::CloseListening,
       DeliveryOutcome::Spooled},
  };
  ScopedHome home;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "peer" + std::to_string(n++);
    // Closing a listening socket resets the connections in its backlog.
    const bool resets = c.answer != Answer::ReadThenClose;
    if (resets && resets_are_orderly()) {
      std::printf("skipped \"%s\": wine may close a reset socket in order\n",
                  c.name);
      continue;
    }
    auto server = fake_recipient(id);
    ASSERT_TRUE(server);
    auto pending = deliver_async(id, "alpha", c.name);
    ASSERT_TRUE(server->wait_pending(10000));
    if (c.answer == Answer::CloseListening) {
      server.reset();
    } else {
      auto conn = server->accept();
      ASSERT_TRUE(conn);
      if (c.answer != Answer::ResetUnread) {
        // The frame is unchanged, and the sender's half-close follows it.
        auto text = read_message(*conn, Clock::now() + seconds(10));
        ASSERT_TRUE(text.ok()) << text.error().message;
        EXPECT_EQ(*text, "__REPLY_TO__:alpha\n" + std::string(c.name) + "\n");
        char c1;
        std::string err;
        EXPECT_EQ(conn->read_some(&c1, 1, Clock::now() + seconds(10), &err), 0)
            << err;
      }
      std::string err;
      if (c.answer == Answer::ReadThenClose) {
        EXPECT_TRUE(conn->close_orderly(&err)) << err;
      } else {
        conn->close_with_reset();
      }
    }
    Delivery d = pending.get();
    EXPECT_EQ(d.outcome, c.want) << d.detail;
    auto rows = spooled(id);
    if (c.want == DeliveryOutcome::Direct) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].body, c.name);
    }
  }
}

TEST(DeliverMessage, ClosedListeningSocketSendsEveryWaitingSenderToTheSpool) {
  // Windows resets connections still waiting in a closed socket's backlog;
  // wine may close some of them in order instead.
  if (resets_are_orderly()) {
    GTEST_SKIP() << "wine closes waiting connections in order";
  }
  ScopedHome home;
  auto server = fake_recipient("peer");
  ASSERT_TRUE(server);
  std::vector<std::future<Delivery>> senders;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(
        deliver_async("peer", "", "waiting " + std::to_string(i)));
  }
  ASSERT_TRUE(server->wait_pending(10000));
  // Time for the senders' connects to complete: the system finishes the
  // handshake of a connection waiting in the backlog, unaccepted.
  std::this_thread::sleep_for(milliseconds(300));
  server.reset();  // nothing was accepted
  int connected = 0;  // the others came after the close and were refused
  for (auto& f : senders) {
    Delivery d = f.get();
    EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.detail;
    if (d.detail.rfind("Failed to connect", 0) != 0) ++connected;
  }
  EXPECT_GE(connected, 1) << "no sender was waiting in the backlog";
  EXPECT_EQ(spooled("peer").size(), 4u);
}

TEST(DeliverMessage, UnansweredWaitQueuesTheMessageToo) {
  ScopedHome home;
  auto server = fake_recipient("peer");
  ASSERT_TRUE(server);
  const auto start = Clock::now();
  auto pending = deliver_async("peer", "", "stuck");
  ASSERT_TRUE(server->wait_pending(10000));
  auto conn = server->accept();  // accepted, read, but never closed
  ASSERT_TRUE(conn);
  ASSERT_TRUE(read_message(*conn, Clock::now() + seconds(10)).ok());
  ASSERT_EQ(pending.wait_for(kAckTimeout + seconds(20)),
            std::future_status::ready);
  Delivery d = pending.get();
  EXPECT_GE(Clock::now() - start, kAckTimeout);
  EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.detail;
  ASSERT_EQ(spooled("peer").size(), 1u);
  // The sender gave up with a reset, not an orderly close: the connection
  // is gone for the recipient too.
  std::string err;
  EXPECT_TRUE(test::wait_until([&] { return !conn->write_all("x", 1, &err); },
                               seconds(10)));
}

TEST(DeliverMessage, ContactsOnlyLoopbackAddresses) {
  ScopedHome home;
  const fs::path dir = nestory_dir();
  std::string err;
  // Live on 127.0.0.1: a sender that wrongly contacts 0.0.0.0 or resolves
  // "localhost" would reach it.
  auto server = platform::tcp_listen_loopback(16, &err);
  ASSERT_TRUE(server) << err;
  const std::string port =
      std::to_string(port_of(*server->local_address(&err)));
  struct Case {
    std::string address;
    bool loopback;
  };
  const Case cases[] = {
      {"0.0.0.0:" + port, false},
      {"localhost:" + port, false},
      {"listener.example:" + port, false},
      {"\x01\xfe\x7f garbage", false},
      {"[::]:" + port, false},
      {"[::ffff:127.0.0.1]:" + port, false},
      {"[::1:1]:" + port, false},
      // Loopback, but nothing listens there: contacted and refused.
      {"127.45.6.7:1", true},
      {"[::1]:1", true},
      {"[0:0:0:0:0:0:0:0001]:1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(test::printable(c.address));
    const std::string id = "odd" + std::to_string(n++);
    // Its listener runs (this process): the row stays whatever happens.
    auto lock =
        take_listener_lock(perch_dir(id), std::chrono::milliseconds(0), false);
    ASSERT_TRUE(lock && *lock);
    ASSERT_TRUE(register_agent(id, c.address, dir).ok());
    Delivery d = deliver_message(id, "", "to " + id);
    EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.detail;
    EXPECT_EQ(d.detail.rfind("Failed to connect", 0) == 0, c.loopback)
        << d.detail;
    EXPECT_FALSE(server->wait_pending(0)) << "the live port was contacted";
    EXPECT_EQ(lookup_agent_address(id, dir), c.address);
    EXPECT_EQ(spooled(id).size(), 1u);
  }
}

ZELK_TEST_CHILD(register_and_exit) {
  // Leaves a registry row whose port is closed and whose pid is gone.
  return register_agent(args.at(0), args.at(1), nestory_dir()).ok() ? 0 : 3;
}

TEST(DeliverMessage, ClosedPortRowIsRemovedOnlyWhenNoListenerOfTheIdRuns) {
  ScopedHome home;
  const fs::path dir = nestory_dir();
  const std::string address = closed_address();

  {
    auto child = test::spawn_child("register_and_exit", {"gone", address});
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_for(seconds(60)), 0);
  }  // the handle is released so the pid no longer opens
  ASSERT_EQ(lookup_agent_address("gone", dir), address);
  // Registered by this live process: only a held listener lock keeps it.
  ASSERT_TRUE(register_agent("alive", address, dir).ok());
  ASSERT_TRUE(register_agent("unlocked", address, dir).ok());
  auto lock = take_listener_lock(perch_dir("alive"),
                                 std::chrono::milliseconds(0), false);
  ASSERT_TRUE(lock && *lock);

  struct Case {
    const char* id;
    bool row_stays;
  };
  for (const Case& c :
       {Case{"gone", false}, Case{"alive", true}, Case{"unlocked", false}}) {
    SCOPED_TRACE(c.id);
    Delivery d = deliver_message(c.id, "alpha", "knock");
    EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.detail;
    EXPECT_EQ(lookup_agent_address(c.id, dir).has_value(), c.row_stays);
    auto rows = spooled(c.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "knock");
  }
}

ZELK_TEST_CHILD(send_frame) {
  // args: address, "drop" to become uid/gid 65534 first.
#ifndef _WIN32
  if (args.at(1) == "drop") {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      return 2;
    }
  }
#endif
  std::string err;
  auto s =
      platform::tcp_connect("127.0.0.1", port_of(args.at(0)), seconds(2), &err);
  // A refusing listener may reset the connection before connect() has seen
  // it complete.
  if (!s) return err.find("reset") != std::string::npos ? 0 : 3;
  // A refusing listener may close before the frame is out; a failed write
  // then means the same as the end of stream below.
  if (!write_message(*s, "", "from " + args.at(1)).ok()) return 0;
  // Stay connected until the listener has dealt with the connection.
  char c;
  const auto deadline = Clock::now() + seconds(30);
  s->read_some(&c, 1, deadline, &err);
  return Clock::now() < deadline ? 0 : 5;
}

TEST(ListenerReceive, FramesFromAnotherUserAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "needs POSIX user switching";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  ScopedHome home;
  auto l = bind_ok("alpha", milliseconds(20000));
  ASSERT_TRUE(l);
  struct Case {
    const char* who;
    std::optional<std::string> want;
  };
  for (const Case& c :
       {Case{"drop", std::nullopt}, Case{"same", std::string("from same\n")}}) {
    SCOPED_TRACE(c.who);
    auto child = test::spawn_child("send_frame", {l->address(), c.who});
    ASSERT_TRUE(child);
    EXPECT_EQ(l->try_receive(Clock::now() + seconds(20)), c.want);
    l->acknowledge();
    EXPECT_EQ(child->wait_for(seconds(40)), 0);
  }
#endif
}

}  // namespace
}  // namespace zelk
