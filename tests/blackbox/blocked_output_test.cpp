// A listener whose agent has stopped reading its standard output still ends
// in order when it is interrupted, asked to stop or has its "ready" file
// removed: within about a second, with the message it was printing kept in
// the spool, and printed whole again (once) by the next listener.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"
#include "test_support.h"

namespace zelk::test {
namespace {

#ifndef _WIN32

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the big message reaches the listener.
enum class Road {
  kStartUp,  // queued before it starts: printed by its start-up delivery
  kSpool,    // queued while it runs: printed by an idle delivery
  kDirect,   // sent to its socket by `zelk send`, printed as it arrives
};

// How the listener is told to end.
// kStopFile: a ".stop" written by another program, not by `zelk stop`.
enum class End {
  kSigterm,
  kSigint,
  kSighup,
  kStopWait,
  kStopFile,
  kReadyRemoved
};

struct Case {
  const char* name;
  Road road;
  End end;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Several times a pipe's capacity, so its printing blocks far from the end.
const std::string kBody = "big:" + std::string(256 * 1024, 'x');

// Complete printings of the big message: each ends with its last part.
int complete_copies(const std::string& out) {
  static const std::regex last_part(
      "<EVENT-PART seq=\"([0-9]+)/\\1\" id=\"[0-9a-f]{8}\">x+</EVENT-PART>\n");
  return static_cast<int>(
      std::distance(std::sregex_iterator(out.begin(), out.end(), last_part),
                    std::sregex_iterator()));
}

int pipe_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class BlockedOutput : public BlackBoxTest,
                      public ::testing::WithParamInterface<Case> {
 protected:
  ~BlockedOutput() override {
    if (reader_ >= 0) ::close(reader_);
  }

  // Starts "zelk poll <id>" with standard output into a pipe that this test
  // does not read until it drains it at the end.
  std::unique_ptr<platform::ChildProcess> start_into_pipe(
      const std::string& id) {
    const fs::path fifo = dir_.path() / "out.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << fifo;
      return nullptr;
    }
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) {
      ADD_FAILURE() << "open " << fifo;
      return nullptr;
    }
    auto options = env();
    options.stdout_file = fifo;
    options.stderr_file = err_path();
    std::string err;
    auto child = platform::spawn(zelk_exe(), {"poll", id, "--poll-ms", "100"},
                                 options, &err);
    EXPECT_TRUE(child) << err;
    return child;
  }
  fs::path err_path() const { return dir_.path() / "blocked.err"; }

  // Whether the pipe has (nearly) filled: the listener's printing waits for
  // room. Lines of up to 400 bytes leave each page of the pipe up to that
  // much short of full.
  bool wait_pipe_full() const {
    const int capacity = ::fcntl(reader_, F_GETPIPE_SZ);
    return wait_until([&] { return pipe_bytes(reader_) >= capacity / 8 * 7; },
                      kStartLimit);
  }

  void tell_to_end(const std::string& id, End end, std::uint32_t pid) {
    switch (end) {
      case End::kSigterm: ::kill(static_cast<pid_t>(pid), SIGTERM); break;
      case End::kSigint: ::kill(static_cast<pid_t>(pid), SIGINT); break;
      case End::kSighup: ::kill(static_cast<pid_t>(pid), SIGHUP); break;
      case End::kStopWait: {
        auto r = run({"stop", id, "--wait", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "zelk: stop requested for " + id + "\nzelk: " + id +
                             " has stopped\n");
        break;
      }
      case End::kStopFile: write_text(perch(id) / ".stop", ""); break;
      case End::kReadyRemoved: fs::remove(perch(id) / "ready"); break;
    }
  }

  int reader_ = -1;
};

TEST_P(BlockedOutput, EndsInOrderAndKeepsTheMessageQueued) {
  const Case& c = GetParam();
  const std::string id = "stuck";
  if (c.road == Road::kStartUp) {
    ASSERT_TRUE(insert_message(id, "s", kBody, nestory()).ok());
  }
  auto listener = start_into_pipe(id);
  ASSERT_TRUE(listener);
  std::unique_ptr<ZelkProcess> sender;
  if (c.road != Road::kStartUp) {
    ASSERT_TRUE(wait_idle(id)) << read_text(err_path());
  }
  if (c.road == Road::kSpool) {
    ASSERT_TRUE(insert_message(id, "s", kBody, nestory()).ok());
  }
  if (c.road == Road::kDirect) {
    write_text(dir_.path() / "body.txt", kBody);
    auto options = env();
    options.stdin_file = dir_.path() / "body.txt";
    sender = std::make_unique<ZelkProcess>(
        dir_.path(), std::vector<std::string>{"send", "--from", "s", id, "-"},
        options);
  }
  ASSERT_TRUE(wait_pipe_full())
      << pipe_bytes(reader_) << " bytes in the pipe; " << read_text(err_path());

  const auto told = Clock::now();
  tell_to_end(id, c.end, listener->pid());
  auto status = listener->wait_for(10s);
  const auto took = Clock::now() - told;
  if (!status) listener->kill();
  ASSERT_EQ(status, std::optional<int>(0)) << read_text(err_path());
  // "Within about a second": the check interval plus the ending's work,
  // with room for a loaded machine.
  EXPECT_LT(took, 3s)
      << "ended after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_TRUE(contains(read_text(err_path()), "TERMINATED:" + id))
      << read_text(err_path());
  EXPECT_FALSE(exists(perch(id) / ".stop"));
  EXPECT_FALSE(exists(perch(id) / "ready"));
  EXPECT_FALSE(lookup_agent_pid(id, nestory())) << "the registry row was left";

  if (sender) {
    // The unfinished printing refused the frame: its sender queued it.
    ASSERT_EQ(sender->wait(30s), 0) << sender->err();
    EXPECT_TRUE(contains(sender->err(), "zelk: queued in " + id + "'s spool"))
        << sender->err();
  }
  auto inbox = run({"inbox", id});
  EXPECT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_TRUE(contains(inbox.out, "big:xxx")) << inbox.out;
  auto left = list_undelivered(id, nestory());
  ASSERT_TRUE(left.ok()) << left.error().message;
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().body, kBody);

  // What the agent got was cut short; the next listener prints it once.
  EXPECT_EQ(complete_copies(drain(reader_)), 0);
  auto next = start_listener(id);
  ASSERT_TRUE(
      wait_until([&] { return complete_copies(next->out()) > 0; }, kStartLimit))
      << next->err();
  EXPECT_EQ(complete_copies(next->out()), 1);
  left = list_undelivered(id, nestory());
  ASSERT_TRUE(left.ok()) << left.error().message;
  EXPECT_TRUE(left->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, BlockedOutput,
    ::testing::Values(
        Case{"SigtermDuringIdleDelivery", Road::kSpool, End::kSigterm},
        Case{"SigintWhilePrintingAReceivedFrame", Road::kDirect, End::kSigint},
        Case{"SighupDuringStartUpDelivery", Road::kStartUp, End::kSighup},
        Case{"StopWaitDuringIdleDelivery", Road::kSpool, End::kStopWait},
        Case{"StopWaitWhilePrintingAReceivedFrame", Road::kDirect,
             End::kStopWait},
        Case{"StopFileDuringStartUpDelivery", Road::kStartUp, End::kStopFile},
        Case{"ReadyRemovedDuringIdleDelivery", Road::kSpool,
             End::kReadyRemoved},
        Case{"ReadyRemovedDuringStartUpDelivery", Road::kStartUp,
             End::kReadyRemoved}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.name);
    });

#endif

}  // namespace
}  // namespace zelk::test
