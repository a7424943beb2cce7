// A registry row left by a listener that died without its clean-up: zelk
// send must not write the message to whatever listens on that address now,
// but queue it for the id's next listener.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "home_fixtures.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

// Another program on a loopback port: it accepts every connection, reads it
// to its end and closes in order, as a listener that took a frame does.
class Stranger {
 public:
  Stranger() {
    std::string err;
    server_ = platform::tcp_listen_loopback(16, &err);
    EXPECT_TRUE(server_) << err;
    if (!server_) return;
    address_ = server_->local_address(&err).value_or("");
    thread_ = std::thread([this] { serve(); });
  }
  ~Stranger() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      if (!server_->wait_pending(50)) continue;
      auto conn = server_->accept();
      if (!conn) continue;
      char buf[4096];
      std::string err;
      const auto deadline = Clock::now() + 10s;
      for (;;) {
        long long n = conn->read_some(buf, sizeof buf, deadline, &err);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      (void)conn->close_orderly(&err);
    }
  }

  std::unique_ptr<platform::TcpListener> server_;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
};

class StaleRow : public BlackBoxTest {
 protected:
  fs::path registry() const { return nestory() / ".registry"; }

  // A listener of id killed without its clean-up; its row stays behind.
  std::uint32_t killed_listener(const std::string& id) {
    auto p = start_listener(id);
    const std::uint32_t pid = p->pid();
    p->kill();
    EXPECT_EQ(lookup_agent_pid(id, nestory()), pid) << "the row went with it";
    return pid;
  }

  // zelk send to id queues the message instead of handing it over.
  void expect_queued(const std::string& id, const std::string& body,
                     bool pid_gone) {
    auto r = run({"send", id, "--from", "alice", body});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "queued in " + id + "'s spool")) << r.err;
    EXPECT_FALSE(contains(r.err, "delivered")) << r.err;
    EXPECT_EQ(contains(r.err, "registration removed"), pid_gone) << r.err;
    EXPECT_EQ(lookup_agent_pid(id, nestory()).has_value(), !pid_gone);
  }

  // The id's next listener gets it.
  void expect_next_listener_gets(const std::string& id,
                                 const std::string& body) {
    auto r = run({"poll", id, "--deliver-once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "<EVENT type=\"msg\" from=\"alice\">" + body + "</EVENT>\n");
  }
};

TEST_F(StaleRow, ADeadListenersAddressServedByAnotherProgramGetsNothing) {
  const std::uint32_t dead = killed_listener("vic");
  Stranger stranger;
  // As if the system had given the stranger the dead listener's port.
  put_agent_row(registry(), "vic", stranger.address(), dead);
  expect_queued("vic", "secret plans", /*pid_gone=*/true);
  EXPECT_EQ(stranger.received(), "");
  expect_next_listener_gets("vic", "secret plans");
}

TEST_F(StaleRow, ADeadListenersAddressTakenByAnotherListenerGetsNothing) {
  auto other = start_listener("other");
  const std::uint32_t dead = killed_listener("vic");
  put_agent_row(registry(), "vic", *lookup_agent_address("other", nestory()),
                dead);
  expect_queued("vic", "secret plans", /*pid_gone=*/true);
  // The other listener prints what it takes before it acknowledges it.
  EXPECT_EQ(other->out(), "");
  expect_next_listener_gets("vic", "secret plans");

  // Its own mail still goes straight to it.
  auto r = run({"send", "other", "--from", "alice", "yours"});
  EXPECT_TRUE(contains(r.err, "delivered to other directly")) << r.err;
  EXPECT_TRUE(other->wait_for_stdout(
      "<EVENT type=\"msg\" from=\"alice\">yours</EVENT>\n", kLimit));
}

TEST_F(StaleRow, ALiveProcessThatDoesNotHoldTheAddressGetsNothing) {
  if (under_wine()) {
    GTEST_SKIP() << "wine names no socket's owner: a live process of this "
                    "user is taken for the holder there";
  }
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.child);
  Stranger stranger;
  put_agent_row_below(nestory(), "mal", stranger.address(), sleeper.pid());
  // No listener runs as mal: its row goes, whoever has the pid.
  expect_queued("mal", "for mal", /*pid_gone=*/true);
  EXPECT_EQ(stranger.received(), "");
}

TEST_F(StaleRow, ADeadListenersRowGoesWhateverProcessHasItsPidNow) {
  // The dead listener's port refuses connections now; its pid is another
  // process's: a stranger's, or another listener's.
  const std::uint32_t dead = killed_listener("vic");
  const std::string address = *lookup_agent_address("vic", nestory());
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.child);
  auto other = start_listener("other");
  for (const std::uint32_t pid : {sleeper.pid(), other->pid(), dead}) {
    SCOPED_TRACE(pid);
    put_agent_row(registry(), "vic", address, pid);
    expect_queued("vic", "for vic", /*pid_gone=*/true);
  }
  // A row whose listener runs stays, although its connect failed.
  LockHolder stuck(perch("vic"));
  put_agent_row(registry(), "vic", address, stuck.pid());
  expect_queued("vic", "for vic", /*pid_gone=*/false);
  stuck.kill();
  auto r = run({"poll", "vic", "--deliver-once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "for vic</EVENT>"), 4u) << r.out;
  EXPECT_FALSE(other->wait(0ms)) << other->err();
}

}  // namespace
}  // namespace zelk::test
