// Who may hand a running listener a message: peers of another OS user are
// refused whatever they do with their socket, and a same-user sender learns
// from the listener's close whether its message arrived.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "test_support.h"

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

// Every row ever stored in a spool, delivered or not; 0 without a file.
long long spool_rows(const fs::path& db) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return 0;
  sqlite3* h = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(platform::path_to_utf8(db).c_str(), &h,
                      SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM messages", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

// Traces on: refusals are seen in the listener's trace lines.
class PeerCheck : public BlackBoxTest {
 protected:
  PeerCheck() : BlackBoxTest(Trace::on) {}

  // Starts "poll <id>" and waits until it has registered its address.
  std::unique_ptr<ZelkProcess> start_listener(const std::string& id) {
    auto p = start({"poll", id, "--poll-ms", "100"});
    EXPECT_TRUE(wait_until(
        [&] { return lookup_agent_address(id, nestory()).has_value(); },
        kLimit))
        << "listener did not register; stderr: " << p->err();
    return p;
  }
  fs::path spool_db(const std::string& id) const {
    return perch(id) / "spool.db";
  }
};

// args: port, then what to do after writing one good frame: "close" at once,
// "hold" the socket open, or "half"-close it. Runs as uid/gid 65534. Exit 0
// when the listener answered with a reset (or for "close", which cannot
// tell); 4 when it closed in order, as for an accepted frame; 3 or 6 when
// the connect or the shutdown failed for another reason.
ZELK_TEST_CHILD(foreign_sender) {
#ifdef _WIN32
  (void)args;
  return 2;
#else
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
      ::setuid(65534) != 0) {
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(args.at(0)));
  const std::string& mode = args.at(1);
  std::string err;
  auto s = platform::tcp_connect("127.0.0.1", port, 5s, &err);
  // The listener may refuse (reset) before connect() has seen it complete.
  if (!s) return err.find("reset") != std::string::npos ? 0 : 3;
  if (!write_message(*s, "intruder", "from nobody " + mode).ok()) return 0;
  if (mode == "close") return 0;
  // A connected socket that can no longer be shut down was reset already
  // (Linux says ENOTCONN once the listener's reset has arrived).
  if (mode == "half" && !s->shutdown_write(&err)) {
    return err.find("reset") != std::string::npos ||
                   err.find("not connected") != std::string::npos
               ? 0
               : 6;
  }
  char c;
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    long long n = s->read_some(&c, 1, deadline, &err);
    if (n == 0) return 4;
    if (n < 0) return Clock::now() < deadline ? 0 : 5;
  }
#endif
}

TEST_F(PeerCheck, PeersOfAnotherUserAreRefusedWhateverTheyDoWithTheSocket) {
#ifdef _WIN32
  GTEST_SKIP() << "needs POSIX user switching";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start peers as nobody";
  auto p = start_listener("pc1");
  auto address = lookup_agent_address("pc1", nestory());
  ASSERT_TRUE(address);
  const std::string port = address->substr(address->rfind(':') + 1);
  struct Case {
    const char* mode;
    const char* why;  // the refusal's reason in the trace line
  };
  const Case cases[] = {
      {"close", "peer socket has no owner any more"},
      {"hold", "peer belongs to uid 65534"},
      {"half", "peer belongs to uid 65534"},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A peer that closes at once is only looked at after it closed: hold
    // the listener still until then.
    const bool stop = std::string(c.mode) == "close";
    if (stop) {
      ASSERT_EQ(::kill(static_cast<pid_t>(p->pid()), SIGSTOP), 0);
    }
    auto child = spawn_child("foreign_sender", {port, c.mode});
    ASSERT_TRUE(child);
    if (stop) {
      EXPECT_EQ(child->wait_for(kLimit), 0);
      ASSERT_EQ(::kill(static_cast<pid_t>(p->pid()), SIGCONT), 0);
    }
    ++refusals;
    EXPECT_TRUE(wait_until(
        [&] {
          return count_of(p->err(), "[LISTEN-DEBUG] refused connection: ") >=
                 refusals;
        },
        kLimit))
        << p->err();
    EXPECT_NE(p->err().find("refused connection: " + std::string(c.why)),
              std::string::npos);
    EXPECT_EQ(child->wait_for(kLimit), 0) << "not refused with a reset";
  }
  // The listener still serves its own user; nothing of the others got in.
  auto r = run({"send", "pc1", "--from", "me", "own"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("delivered to pc1 directly"), std::string::npos)
      << r.err;
  ASSERT_TRUE(p->wait_for_stdout(">own</EVENT>", kLimit)) << p->out();
  EXPECT_EQ(p->out().find("nobody"), std::string::npos) << p->out();
  EXPECT_EQ(spool_rows(spool_db("pc1")), 0);
#endif
}

TEST_F(PeerCheck, EverySameUserSendToAnIdleListenerIsDirect) {
  // Each send is a process start; wine's are slow.
  const int count = kWindows ? 20 : 200;
  auto p = start_listener("pc2");
  for (int i = 0; i < count; ++i) {
    auto r = run({"send", "pc2", "--from", "me", "m" + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << i << ": " << r.err;
    ASSERT_NE(r.err.find("delivered to pc2 directly"), std::string::npos)
        << i << ": " << r.err;
  }
  ASSERT_TRUE(p->wait_for_stdout(">m" + std::to_string(count - 1) + "</EVENT>",
                                 kLimit));
  const std::string out = p->out();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(count_of(out, ">m" + std::to_string(i) + "</EVENT>"), 1u) << i;
  }
  EXPECT_EQ(spool_rows(spool_db("pc2")), 0);
  EXPECT_EQ(count_of(p->err(), "refused connection"), 0u) << p->err();
}

}  // namespace
}  // namespace zelk::test
