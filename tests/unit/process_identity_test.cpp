// Which process is a listener, and which holds a connection's other end:
// process_runs_this_executable and TcpStream::peer_is_held_by.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Gives a test a live process with a file name of its choice but the same contents as this binary.
// An earlier copy of that name is overwritten.
fs::path copy_of_this_binary(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::path copy = dir / name;
  fs::copy_file(*platform::current_exe_path(), copy,
                fs::copy_options::overwrite_existing);
  return copy;
}

TEST(ProcessRunsThisExecutable, OnlyALiveProcessOfTheSameFileName) {
  TempDir dir;
  const fs::path self = *platform::current_exe_path();
  std::string same_name = platform::path_to_utf8(self.filename());
  // Windows compares file names without regard to case.
  if (kWindows) {
    for (char& c : same_name) c = static_cast<char>(std::toupper(c));
  }
  Sleeper same_binary(self);
  Sleeper same_name_elsewhere(
      copy_of_this_binary(dir.path() / "other", same_name));
  Sleeper other_name(
      copy_of_this_binary(dir.path(), kWindows ? "stranger.exe" : "stranger"));
  Sleeper ended(self);
  // The pid is noted while the child lives. The wait must succeed before the table is checked, or
  // the row for the ended process could meet one that is still going down.
  const std::uint32_t ended_pid = ended.pid();
  ended.child->kill();
  ASSERT_TRUE(ended.child->wait_for(10s));

  struct Case {
    const char* name;
    std::uint32_t pid;
    bool runs;
  };
  // The file name decides, not the directory or the contents: both copies hold the same bytes, and
  // only the one that keeps the name counts.
  const Case cases[] = {
      {"this process", platform::current_pid(), true},
      {"a child of the same binary", same_binary.pid(), true},
      {"a copy of the same file name elsewhere", same_name_elsewhere.pid(),
       true},
      {"a live process of another file name", other_name.pid(), false},
      {"an ended process", ended_pid, false},
      {"pid 0", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::process_runs_this_executable(c.pid), c.runs)
        << c.name << " (pid " << c.pid << ")";
  }
}

TEST(ProcessRunsThisExecutable, AProcessWhoseExecutableCannotBeReadIsNot) {
  if (kWindows) GTEST_SKIP() << "pid 1 is a POSIX notion";
  // init: another user's (unreadable) unless the test runs as root, and
  // never this binary either way.
  EXPECT_FALSE(platform::process_runs_this_executable(1));
}

TEST(PeerIsHeldBy, OnlyTheProcessHoldingTheListeningOrAcceptedSocket) {
  std::string err;
  auto server = platform::tcp_listen_loopback(4, &err);
  ASSERT_TRUE(server) << err;
  auto address = server->local_address(&err);
  ASSERT_TRUE(address) << err;
  // The address is split at its last colon, so colons inside the host part would stay with the
  // host.
  const auto colon = address->rfind(':');
  auto stream = platform::tcp_connect(
      address->substr(0, colon),
      static_cast<std::uint16_t>(std::stoi(address->substr(colon + 1))), 5s,
      &err);
  ASSERT_TRUE(stream) << err;

  // The client and the server are both in this process, so it holds the other end at both stages,
  // while the two children serve as processes that do not.
  Sleeper stranger(*platform::current_exe_path());
  Sleeper ended(*platform::current_exe_path());
  const std::uint32_t ended_pid = ended.pid();
  ended.child->kill();
  ASSERT_TRUE(ended.child->wait_for(10s));

  // Wine names no owner of any socket: any live process of this user passes
  // there.
  const bool owners_known = !under_wine();
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool held;
  };
  const Case cases[] = {
      {"this process", platform::current_pid(), true},
      {"a live process that holds no socket", stranger.pid(), !owners_known},
      {"an ended process", ended_pid, false},
  };
  // Run once per stage on the same stream. A refusal must also give its reason in why.
  auto check = [&](const char* stage) {
    for (const auto& c : cases) {
      std::string why;
      EXPECT_EQ(stream->peer_is_held_by(c.pid, &why), c.held)
          << stage << ": " << c.name << " (pid " << c.pid << "): " << why;
      if (!c.held) {
        EXPECT_FALSE(why.empty()) << stage << ": " << c.name;
      }
    }
  };
  check("waiting in the accept queue");
  // The connection stays unaccepted through the first check, so there the listening socket alone
  // stands for the other end. The accepted socket must then live until the second check is done.
  ASSERT_TRUE(server->wait_pending(10000));
  auto accepted = server->accept();
  ASSERT_TRUE(accepted);
  server.reset();  // only the accepted socket is left to hold
  check("accepted");
}

}  // namespace
}  // namespace zelk::test
