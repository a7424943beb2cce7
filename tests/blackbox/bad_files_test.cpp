// A listener started on broken files: it keeps serving what still works,
// says once what is wrong, and leaves files it could not open as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly
constexpr int kPollMs = 100;

std::string garbage(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Traces on: the tests count the loop's cycles.
class BadFiles : public BlackBoxTest {
 protected:
  BadFiles() : BlackBoxTest(Trace::on) {}

  std::unique_ptr<ZelkProcess> start_listener(const std::string& id) {
    auto p = start({"poll", id, "--poll-ms", std::to_string(kPollMs)});
    started_ = Clock::now();
    EXPECT_TRUE(wait_idle(id))
        << "listener did not become idle; stderr: " << p->err();
    return p;
  }
  RunResult send(const std::string& id, const std::string& body) {
    return run({"send", id, "--from", "me", body});
  }
  // Sends body while the agent is idle and waits for its event.
  void expect_served(ZelkProcess& p, const std::string& id,
                     const std::string& body) {
    auto r = send(id, body);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(p.wait_for_stdout(">" + body + "</EVENT>", kLimit))
        << "stdout: " << p.out() << "\nstderr: " << p.err();
  }
  // Lets the loop run at least `cycles` more cycles.
  void let_cycles_pass(ZelkProcess& p, std::size_t cycles) {
    const std::size_t now = count_of(p.err(), "[POLL-DEBUG] deadline:");
    EXPECT_TRUE(wait_until(
        [&] {
          return count_of(p.err(), "[POLL-DEBUG] deadline:") >= now + cycles;
        },
        kLimit));
  }
  // Stops the listener and checks that it neither crashed nor spun.
  void stop(ZelkProcess& p, const std::string& id) {
    write_text(perch(id) / ".stop", "");
    EXPECT_EQ(p.wait(kLimit), 0) << p.err();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::now() - started_)
                        .count();
    const auto cycles = count_of(p.err(), "[POLL-DEBUG] deadline:");
    EXPECT_LE(cycles, static_cast<std::size_t>(ms / kPollMs + 50))
        << "the loop spun";
  }
  // Runs a listener on a spool it cannot open: messages still come through
  // while idle, the failure is named once, a message that arrives while busy
  // is refused (its sender, which cannot queue it either, says so instead of
  // "delivered"), and the spool file is left alone.
  void check_broken_spool(ZelkProcess& p, const std::string& id) {
    expect_served(p, id, "first");
    let_cycles_pass(p, 10);
    EXPECT_EQ(count_of(p.err(), "Failed to read spool of " + id + ": "), 1u)
        << p.err();

    fs::remove(perch(id) / ".idle-ready");
    auto r = send(id, "while-busy");
    // Wine closes a refused connection in order, so there the sender takes
    // the refusal for a delivery.
    if (!under_wine()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("was neither delivered nor queued"),
                std::string::npos)
          << r.out << r.err;
    }
    EXPECT_TRUE(p.wait_for_stderr(
        "Failed to store message from me while busy; refused: ", kLimit))
        << p.err();
    write_text(perch(id) / ".idle-ready", "");
    expect_served(p, id, "second");
    let_cycles_pass(p, 5);
    EXPECT_EQ(count_of(p.err(), "Failed to read spool of " + id + ": "), 1u)
        << p.err();
    stop(p, id);
  }

  Clock::time_point started_;
};

TEST_F(BadFiles, SpoolOfGarbageBytesIsNamedOnceAndKept) {
  const std::string bytes = garbage(8192);
  fs::create_directories(perch("g1"));
  write_text(perch("g1") / "spool.db", bytes);
  auto p = start_listener("g1");
  check_broken_spool(*p, "g1");
  EXPECT_EQ(read_text(perch("g1") / "spool.db"), bytes);
}

TEST_F(BadFiles, SpoolThatIsADirectoryIsNamedOnceAndKept) {
  fs::create_directories(perch("g2") / "spool.db");
  write_text(perch("g2") / "spool.db" / "keep", "kept");
  auto p = start_listener("g2");
  check_broken_spool(*p, "g2");
  EXPECT_EQ(read_text(perch("g2") / "spool.db" / "keep"), "kept");
}

TEST_F(BadFiles, UnreadableSpoolIsNamedOnceAndKept) {
#ifdef _WIN32
  GTEST_SKIP() << "a file of the same user cannot be made unreadable here";
#else
  // Root reads everything: the listener runs as nobody instead.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a listener as nobody";
  if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  fs::create_directories(perch("g3"));
  const std::string bytes = garbage(4096);
  write_text(perch("g3") / "spool.db", bytes);
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  const fs::path spool = perch("g3") / "spool.db";
  ASSERT_EQ(::chown(spool.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(spool.c_str(), 0), 0);

  // zelk as nobody, its output in <name>.out and <name>.err.
  auto as_nobody = [&](const std::string& name, std::vector<std::string> args) {
    auto options = env();
    options.stdout_file = dir_.path() / (name + ".out");
    options.stderr_file = dir_.path() / (name + ".err");
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups",
                 platform::path_to_utf8(zelk_exe())});
    std::string err;
    auto child = platform::spawn("/usr/bin/setpriv", args, options, &err);
    EXPECT_TRUE(child) << err;
    return child;
  };
  auto child = as_nobody("listener",
                         {"poll", "g3", "--poll-ms", std::to_string(kPollMs)});
  ASSERT_TRUE(child);
  started_ = Clock::now();
  auto listener_err = [&] { return read_text(dir_.path() / "listener.err"); };
  ASSERT_TRUE(
      wait_until([&] { return exists(perch("g3") / ".idle-ready"); }, kLimit))
      << listener_err();
  // The sender must be the listener's own user to be let in.
  auto sender = as_nobody("send", {"send", "g3", "first"});
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->wait_for(kLimit), 0) << read_text(dir_.path() / "send.err");
  const fs::path listener_out = dir_.path() / "listener.out";
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text(listener_out).find(">first</EVENT>") !=
               std::string::npos;
      },
      kLimit))
      << listener_err();
  const std::size_t cycles = count_of(listener_err(), "[POLL-DEBUG] deadline:");
  EXPECT_TRUE(wait_until(
      [&] {
        return count_of(listener_err(), "[POLL-DEBUG] deadline:") >=
               cycles + 10;
      },
      kLimit));
  EXPECT_EQ(count_of(listener_err(), "Failed to read spool of g3: "), 1u)
      << listener_err();
  write_text(perch("g3") / ".stop", "");
  EXPECT_EQ(child->wait_for(kLimit), 0) << listener_err();
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(read_text(spool), bytes);
#endif
}

TEST_F(BadFiles, BrokenAlarmFileIsNamedOnceAndNotReloadedEveryCycle) {
  struct Case {
    const char* name;
    std::string text;
    const char* problem;
  };
  const Case cases[] = {
      {"garbage", "\x01\xff{not json", "not valid JSON"},
      {"1 MiB of JSON", "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}",
       "not a JSON array"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a" + std::to_string(n++);
    fs::create_directories(home_ / "pulses");
    const fs::path alarms = home_ / "pulses" / (id + ".json");
    write_text(alarms, c.text);
    auto p = start_listener(id);
    expect_served(*p, id, "through");
    let_cycles_pass(*p, 10);
    EXPECT_EQ(count_of(p->err(), std::string(": ") + c.problem), 1u)
        << p->err();
    EXPECT_EQ(count_of(p->err(), "[POLL-DEBUG] mtime changed"), 0u);
    stop(*p, id);
    EXPECT_EQ(read_text(alarms), c.text);
  }
}

TEST_F(BadFiles, TruncatedSessionRecordIsNamedAndReplaced) {
  fs::create_directories(perch("r1"));
  write_text(perch("r1") / "info.json", "{\"zelk_id\":\"r1\",\"star");
  auto p = start_listener("r1");
  expect_served(*p, "r1", "through");
  EXPECT_EQ(count_of(p->err(), "Failed to read session record "), 1u)
      << p->err();
  EXPECT_NE(read_text(perch("r1") / "info.json").find("\"pid\":"),
            std::string::npos);
  stop(*p, "r1");
}

TEST_F(BadFiles, GarbageRegistryAddressSendsToTheSpoolAndStays) {
  auto p = start_listener("r2");
  const std::string junk = "\x01\xfe not an address";
  ASSERT_TRUE(register_agent("r2", junk, nestory()).ok());
  auto r = send("r2", "via-spool");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("queued in r2's spool"), std::string::npos) << r.err;
  // The idle listener takes it from its spool.
  EXPECT_TRUE(p->wait_for_stdout(">via-spool</EVENT>", kLimit)) << p->err();
  EXPECT_EQ(lookup_agent_address("r2", nestory()), junk);
  stop(*p, "r2");
}

}  // namespace
}  // namespace zelk::test
