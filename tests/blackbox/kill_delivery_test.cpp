// A listener killed while it prints a long queue loses nothing: every queued
// row reaches standard output at least once across the killed run and a
// restart, and at most one batch of rows is printed twice. The kill moments
// come from a timed run of the same delivery on this machine.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/listener.h"
#include "common/nestory.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Under wine every batch's database open and every line's write is slow;
// a shorter queue keeps the Windows run within CI time.
constexpr int kRows = kWindows ? 1500 : 20000;
constexpr auto kLimit = 60s;  // generous: wine is slow to start and to print

std::string row_body(int i) { return "row " + std::to_string(i); }

// The event line the listener prints for row i (sender "s").
std::string row_line(int i) {
  return "<EVENT type=\"msg\" from=\"s\">" + row_body(i) + "</EVENT>\n";
}

std::uintmax_t all_rows_bytes() {
  std::uintmax_t n = 0;
  for (int i = 0; i < kRows; ++i) n += row_line(i).size();
  return n;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// How often each row's body appears in the outputs, in printing order per
// output. Lines that are not row events are counted in *other.
std::vector<int> row_counts(const std::vector<std::string>& outputs,
                            int* other) {
  static const std::regex line_re(
      "<EVENT type=\"msg\" from=\"s\">row ([0-9]+)</EVENT>");
  std::vector<int> counts(kRows, 0);
  *other = 0;
  for (const auto& out : outputs) {
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      // A kill may cut the last line short; it counts as not printed.
      if (nl == std::string::npos) break;
      std::smatch m;
      std::string line = out.substr(pos, nl - pos);
      int i = -1;
      if (std::regex_match(line, m, line_re)) i = std::stoi(m[1]);
      if (i >= 0 && i < kRows) {
        ++counts[i];
      } else {
        ++*other;
      }
      pos = nl + 1;
    }
  }
  return counts;
}

// Milliseconds from a start to the first byte and to the last row's line.
struct PrintTiming {
  std::chrono::milliseconds first{0}, done{0};
};

class KillDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // One connection per call: nothing of this process stays open in the home.
    set_spool_connection_cache_for_testing(false);
  }

  platform::SpawnOptions env() const {
    platform::SpawnOptions o;
    o.set_env = {{"DRAV_HOME", platform::path_to_utf8(home_.path())}};
    o.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER", "DRAV_TRACE",
                   "ZELK_SESSION_ID"};
    o.cwd = home_.path();
    return o;
  }
  std::unique_ptr<ZelkProcess> start(const std::string& id) {
    return std::make_unique<ZelkProcess>(
        home_.path(),
        std::vector<std::string>{"poll", id, "--force", "--poll-ms", "50"},
        env());
  }
  fs::path perch(const std::string& id) const { return perch_dir(id); }
  fs::path idle_marker(const std::string& id) const {
    return perch(id) / ".idle-ready";
  }

#ifdef __linux__
  fs::path err_path(const std::string& id) const {
    return home_.path() / (id + ".err");
  }
  // A listener of id whose standard output is a pipe that this test reads
  // through *reader (non-blocking); its standard error goes to err_path(id).
  std::unique_ptr<platform::ChildProcess> start_into_pipe(const std::string& id,
                                                          int* reader) {
    const fs::path fifo = home_.path() / (id + ".fifo");
    *reader = -1;
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << fifo;
      return nullptr;
    }
    *reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (*reader < 0) {
      ADD_FAILURE() << "open " << fifo;
      return nullptr;
    }
    auto options = env();
    options.stdout_file = fifo;
    options.stderr_file = err_path(id);
    std::string err;
    auto child = platform::spawn(
        zelk_exe(), {"poll", id, "--force", "--poll-ms", "50"}, options, &err);
    EXPECT_TRUE(child) << err;
    return child;
  }
#endif

  // Queues kRows rows from sender "s" in one transaction, as many senders
  // would have over time.
  void queue_rows(const std::string& id) {
    ASSERT_TRUE(count_pending(id, nestory_dir()).ok());  // creates the spool
    auto db = sqlite::Db::open(perch(id) / "spool.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->set_busy_wait(5000ms).ok());
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
    auto stmt = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
        "deferred) VALUES ('s', ?1, ?2, 0, 0)");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message;
    for (int i = 0; i < kRows; ++i) {
      stmt->reset();
      auto st = stmt->bind_text(1, row_body(i)).bind_int64(2, now_secs()).run();
      ASSERT_TRUE(st.ok()) << st.error().message;
    }
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }

  // Waits until out has its first byte and then every row's line.
  PrintTiming time_printing(ZelkProcess& p, Clock::time_point since,
                            const fs::path& out) {
    PrintTiming t;
    const auto total = all_rows_bytes();
    auto limit = Clock::now() + kLimit;
    bool first = false;
    while (Clock::now() < limit) {
      auto n = size_of(out);
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now() - since);
      if (!first && n > 0) {
        first = true;
        t.first = at;
      }
      if (n >= total) {
        t.done = at;
        return t;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the queue was not printed within the limit; got "
                  << size_of(out) << " of " << total
                  << " bytes; stderr: " << printable(p.err());
    return t;
  }

  // Restarts the listener after a kill and returns what it printed at
  // start-up (the rest of the queue).
  std::string restart_and_collect(const std::string& id) {
    std::error_code ec;
    fs::remove(idle_marker(id), ec);  // left by the killed run, perhaps
    auto p = start(id);
    // ".idle-ready" comes back once the start-up delivery is over.
    EXPECT_TRUE(wait_until([&] { return fs::exists(idle_marker(id)); }, kLimit))
        << "restart did not become idle; stderr: " << printable(p->err());
    p->kill();
    return p->out();
  }

  // Kill moments around the printing seen in a timed run: at its first
  // line, inside, and at its end.
  static std::vector<std::chrono::milliseconds> kill_delays(PrintTiming t) {
    const auto span = t.done - t.first;
    return {t.first, t.first + span / 3, t.first + span * 2 / 3, t.done};
  }

  // Checks the outputs of a killed run and its restart.
  void expect_each_row_at_least_once(const std::string& killed,
                                     const std::string& restarted,
                                     const std::string& what) {
    int other = 0;
    auto counts = row_counts({killed, restarted}, &other);
    int missing = 0, extra = 0;
    for (int i = 0; i < kRows; ++i) {
      if (counts[i] == 0 && ++missing <= 3) {
        ADD_FAILURE() << what << ": row " << i << " never printed";
      }
      if (counts[i] > 1) extra += counts[i] - 1;
    }
    EXPECT_EQ(missing, 0) << what;
    EXPECT_LE(extra, static_cast<int>(SpoolDrain::kBatch))
        << what << ": rows printed twice";
    EXPECT_EQ(other, 0) << what << ": lines that are not row events";
  }

  // Whether a kill landed while rows were being printed.
  static bool cut_short(const std::string& killed) {
    int other = 0;
    auto counts = row_counts({killed}, &other);
    auto printed = std::count_if(counts.begin(), counts.end(),
                                 [](int c) { return c > 0; });
    return printed > 0 && printed < kRows;
  }

  // Kills a fresh run at each moment around the timed printing, restarts it
  // and checks that no row was lost. start_run(id) queues the rows and
  // starts the listener; `after` names the moment the delays count from.
  void expect_kills_lose_no_row(
      PrintTiming timing,
      const std::function<std::unique_ptr<ZelkProcess>(const std::string&)>&
          start_run,
      const std::string& after) {
    int interrupted = 0;
    int n = 0;
    for (auto delay : kill_delays(timing)) {
      const std::string id = "k" + std::to_string(n++);
      const std::string what =
          "kill " + std::to_string(delay.count()) + " ms after " + after;
      auto p = start_run(id);
      std::this_thread::sleep_for(delay);
      p->kill();
      const std::string killed = p->out();
      interrupted += cut_short(killed);
      const std::string rest = restart_and_collect(id);
      expect_each_row_at_least_once(killed, rest, what);
      auto left = list_undelivered(id, nestory_dir());
      ASSERT_TRUE(left.ok()) << left.error().message;
      EXPECT_TRUE(left->empty())
          << what << ": " << left->size() << " rows left";
    }
    // Otherwise the delays missed the printing and the test proved little.
    EXPECT_GT(interrupted, 0)
        << "no kill landed while rows were printed; "
        << "first line after " << timing.first.count() << " ms, last after "
        << timing.done.count() << " ms";
  }

  ScopedHome home_;
};

TEST_F(KillDelivery, KilledDuringStartUpDeliveryLosesNoRow) {
  // A timed run of the whole start-up delivery.
  queue_rows("timed");
  auto since = Clock::now();
  auto timed = start("timed");
  auto timing = time_printing(*timed, since, timed->out_path());
  ASSERT_FALSE(HasFailure());
  timed->kill();
  expect_each_row_at_least_once(timed->out(), "", "timed run");

  expect_kills_lose_no_row(
      timing,
      [&](const std::string& id) {
        queue_rows(id);
        return start(id);
      },
      "start");
}

TEST_F(KillDelivery, KilledDuringIdleDeliveryLosesNoRow) {
  // A busy listener (no ".idle-ready") gathers a long queue; the agent then
  // turns idle and the cycle prints the queue.
  auto run_until_idle_delivery = [&](const std::string& id) {
    auto p = start(id);
    EXPECT_TRUE(wait_until([&] { return fs::exists(idle_marker(id)); }, kLimit))
        << "listener did not become idle; stderr: " << printable(p->err());
    std::error_code ec;
    fs::remove(idle_marker(id), ec);
    queue_rows(id);
    write_text(idle_marker(id), "");
    return p;
  };

  auto timed = run_until_idle_delivery("timed");
  auto since = Clock::now();
  auto timing = time_printing(*timed, since, timed->out_path());
  ASSERT_FALSE(HasFailure());
  timed->kill();
  expect_each_row_at_least_once(timed->out(), "", "timed run");

  expect_kills_lose_no_row(timing, run_until_idle_delivery, "turning idle");
}

// A listener killed while it prints a message it received: the sender of
// that message must not have been told "delivered". The agent's output is
// a pipe nobody reads, so the listener blocks writing a line and is killed
// there. Every message its sender saw delivered is printed whole; the one
// it was printing, and later ones, are in the spool.
TEST_F(KillDelivery, KilledWhilePrintingAReceivedMessageLeavesItToItsSender) {
#ifndef __linux__
  GTEST_SKIP() << "stalls the listener's output with a small Linux pipe";
#else
  const std::string id = "stalled";
  int reader = -1;
  auto child = start_into_pipe(id, &reader);
  ASSERT_TRUE(child);
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);  // fills after a few lines
  ASSERT_TRUE(wait_until([&] { return fs::exists(idle_marker(id)); }, kLimit));

  // Bodies below the event line limit: one line per message.
  constexpr int kMessages = 40;
  auto body = [](int i) {
    return "m" + std::to_string(i) + std::string(200, '.');
  };
  std::vector<DeliveryOutcome> outcomes(kMessages, DeliveryOutcome::Failed);
  std::atomic<int> in_flight{-1};
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               Clock::now().time_since_epoch())
        .count();
  };
  std::atomic<std::int64_t> since_ms{now_ms()};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      since_ms = now_ms();
      in_flight = i;
      outcomes[i] = deliver_message(id, "s", body(i)).outcome;
    }
    in_flight = kMessages;
  });
  // Stalled: one delivery has waited a second for its answer.
  bool stalled = wait_until(
      [&] {
        int i = in_flight;
        return i >= 0 && i < kMessages && now_ms() - since_ms > 1000;
      },
      kLimit);
  child->kill();
  sender.join();
  ASSERT_TRUE(stalled) << "the listener's output never filled up";

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n <= 0) break;  // the writer is dead: end of file once drained
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(reader);
  auto spooled = drain_messages(id, nestory_dir());
  ASSERT_TRUE(spooled.ok()) << spooled.error().message;
  auto in_spool = [&](int i) {
    return std::count(spooled->begin(), spooled->end(),
                      "__REPLY_TO__:s\n" + body(i)) > 0;
  };
  int queued = 0;
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::string line =
        "<EVENT type=\"msg\" from=\"s\">" + body(i) + "</EVENT>\n";
    if (outcomes[i] == DeliveryOutcome::Direct) {
      EXPECT_NE(out.find(line), std::string::npos)
          << "told delivered, not printed";
    } else {
      EXPECT_EQ(outcomes[i], DeliveryOutcome::Spooled);
      EXPECT_TRUE(in_spool(i)) << "neither delivered nor queued";
      ++queued;
    }
  }
  EXPECT_GT(queued, 0) << "no message was caught by the kill";
#endif
}

// The agent goes away (its end of the output pipe closes) while the
// listener runs. Nothing printed into the void may count as delivered: a
// message received then goes back to its sender, which queues it, queued
// rows stay queued, and the listener ends, so the next listener of the id
// delivers them all.
TEST_F(KillDelivery, AgentGoneEndsTheListenerWithNothingCountedAsDelivered) {
#ifndef __linux__
  GTEST_SKIP() << "closes the agent's end of a Linux pipe";
#else
  for (const bool busy_first : {false, true}) {
    const std::string id = busy_first ? "gone-queued" : "gone-received";
    SCOPED_TRACE(id);
    int reader = -1;
    auto child = start_into_pipe(id, &reader);
    ASSERT_TRUE(child);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(idle_marker(id)); }, kLimit));

    std::vector<std::string> sent;
    if (busy_first) {
      // Busy: the listener queues what arrives; idle again, it prints it.
      fs::remove(idle_marker(id));
      for (const char* body : {"q1", "q2", "q3"}) {
        EXPECT_EQ(deliver_message(id, "s", body).outcome,
                  DeliveryOutcome::Direct);
        sent.push_back(body);
      }
      ::close(reader);
      write_text(idle_marker(id), "");
    } else {
      ::close(reader);
      EXPECT_EQ(deliver_message(id, "s", "late").outcome,
                DeliveryOutcome::Spooled);
      sent.push_back("late");
    }
    auto status = child->wait_for(kLimit);
    if (!status) child->kill();
    ASSERT_TRUE(status) << "the listener went on with nobody reading it";
    EXPECT_EQ(*status, kFatalExitStatus);
    EXPECT_NE(read_text(err_path(id))
                  .find(warning_line("Failed to write to standard output: " +
                                     std::string(std::strerror(EPIPE)))),
              std::string::npos)
        << read_text(err_path(id));
    EXPECT_FALSE(lookup_agent_address(id, nestory_dir()));
    EXPECT_FALSE(fs::exists(idle_marker(id)));

    // The next listener of the id delivers every one of them.
    auto next = run_zelk(home_.path(), {"poll", id, "--deliver-once"}, env());
    EXPECT_EQ(next.status, 0) << next.err;
    for (const auto& body : sent) {
      EXPECT_NE(next.out.find("<EVENT type=\"msg\" from=\"s\">" + body +
                              "</EVENT>\n"),
                std::string::npos)
          << body << " was lost; printed: " << next.out;
    }
  }
#endif
}

}  // namespace
}  // namespace zelk::test
