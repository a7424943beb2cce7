// Black-box tests of the hand-off: a running zelk finds a newer copy of
// itself named in a private installed-plugins file and hands its listener id
// over to it. Each test copies the real executable into private installation
// directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "common/nestory.h"
#include "common/registry.h"
#include "common/successor.h"
#include "common/types.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // generous: wine starts processes slowly

std::string ready_line(const std::string& id) {
  return status_line(kCheckMark, "READY:" + id + " (drav v" ZELK_VERSION ")");
}
std::string handoff_line(const std::string& id, const fs::path& target) {
  return status_line(kCheckMark, "HANDOFF:" + id + " target=" +
                                     platform::path_to_utf8(target));
}

// Escapes only backslashes and quotes, which is enough for paths without control characters:
// C:\zelk becomes "C:\\zelk".
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives each test its own temporary tree: home_ holds the nestory, profile_ the installed-plugins
// file, and the copies lie beside them. A test starts a listener, names a copy in the file, then
// follows the registry, the perch files and the first process's output.
class Handoff : public ::testing::Test {
 protected:
  platform::SpawnOptions env(
      const std::vector<std::pair<std::string, std::string>>& extra = {})
      const {
    // No trampoline guard either; each extra variable is set, not unset.
    platform::SpawnOptions o =
        zelk_env(home_, profile_, dir_.path(), Trace::off);
    o.unset_env.push_back("DRAV_TRAMPOLINE_GUARD");
    o.set_env.insert(o.set_env.end(), extra.begin(), extra.end());
    // A name in both lists would be contradictory, so the names in extra are taken off the unset
    // list. This lets DRAV_TRACE be switched on although the base environment is made with
    // Trace::off.
    for (const auto& [name, value] : extra) {
      auto& u = o.unset_env;
      u.erase(std::remove(u.begin(), u.end(), name), u.end());
    }
    return o;
  }
  RunResult run(const std::vector<std::string>& args) {
    return run_zelk(dir_.path(), args, env());
  }
  // Starts "poll <id>" and waits until it has bound and turned idle.
  std::unique_ptr<ZelkProcess> start_listener(
      const std::string& id, std::vector<std::string> extra_args = {},
      const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    std::vector<std::string> args{"poll", id, "--poll-ms", "100"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto p = std::make_unique<ZelkProcess>(dir_.path(), args, env(extra_env));
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
    // cannot stand in a function that returns one. On a timeout the failure is recorded and the
    // caller still gets the process.
    EXPECT_TRUE(
        wait_until([&] { return registered_pid(id).has_value(); }, kLimit))
        << "listener did not register; stderr: " << p->err();
    return p;
  }

  // A directory holding a copy of the zelk executable.
  fs::path install_copy(const std::string& name) {
    // Each copy is byte for byte the executable under test, so what makes it "newer" to a listener
    // is that its path differs from the listener's own, not a higher version.
    fs::path dir = dir_.path() / platform::path_from_utf8(name);
    fs::create_directories(dir);
    fs::copy_file(zelk_exe(), dir / kListenerExeName,
                  fs::copy_options::overwrite_existing);
    return dir;
  }
  fs::path plugins_file() const {
    return profile_ / ".claude" / "plugins" / "installed_plugins.json";
  }
  // Replaces the installed-plugins file whole, as the host does. Windows
  // refuses to replace a file while another process has it open, and the
  // listeners look at it every cycle, so a refused attempt is retried.
  void write_plugins(const std::string& text) {
    fs::create_directories(plugins_file().parent_path());
    Status st;
    wait_until(
        [&] {
          return static_cast<bool>(st = write_atomically(plugins_file(), text));
        },
        10s);
    ASSERT_TRUE(st) << st.error().message;
  }
  void name_install(const std::string& install_dir_text) {
    // installPath names a directory, in which the listener looks for kListenerExeName. For
    // /t/inst-a the entry reads [{"installPath":"/t/inst-a"}].
    write_plugins(R"({"version":2,"plugins":{"drav@hubfold":[{"installPath":)" +
                  json_string(install_dir_text) + "}]}}");
  }
  void name_install(const fs::path& dir) {
    name_install(platform::path_to_utf8(dir));
  }

  fs::path nestory() const { return home_ / "nestory"; }
  fs::path perch(const std::string& id) const {
    return nestory() / platform::path_from_utf8(id);
  }
  std::optional<std::uint32_t> registered_pid(const std::string& id) const {
    return lookup_agent_pid(id, nestory());
  }
  std::optional<InfoJson> record(const std::string& id) const {
    return parse_info_json(read_text(perch(id) / "info.json"));
  }
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }
  // Waits until another process than `not_pid` has registered the id, and
  // returns its pid.
  std::optional<std::uint32_t> wait_for_new_registration(
      const std::string& id, std::uint32_t not_pid) {
    // Keeps the last value read, which may still be the old pid, or nothing, when the time runs
    // out. A moment without any registration counts as "not yet". With not_pid 100, readings of
    // 100, none, 200 return 200; readings of 100 to the end return nullopt.
    std::optional<std::uint32_t> pid;
    wait_until(
        [&] {
          pid = registered_pid(id);
          return pid && *pid != not_pid;
        },
        kLimit);
    if (pid && *pid == not_pid) return std::nullopt;
    return pid;
  }

  // Children outlive a failed test's parent; without "ready" every listener
  // left behind ends within a cycle.
  void TearDown() override {
    // This runs before dir_ is destroyed, so the perch directories are still there. With an
    // error_code, a missing nestory gives an end iterator and a failed removal is ignored, where
    // the other overloads would throw.
    std::error_code ec;
    for (fs::directory_iterator it(nestory(), ec), end; !ec && it != end;
         it.increment(ec)) {
      fs::remove(it->path() / "ready", ec);
    }
  }

  // Declared first: members are initialized in this order, and home_ and profile_ are built from
  // its path.
  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path profile_ = dir_.path() / "profile";
};

TEST_F(Handoff, NewerCopyTakesOverTheSameId) {
  auto p = start_listener("h1", {"--live"});
  auto first_address = lookup_agent_address("h1", nestory());
  ASSERT_TRUE(first_address);
  ASSERT_EQ(registered_pid("h1"), p->pid());

  fs::path copy = install_copy("inst-1");
  name_install(copy);
  ASSERT_TRUE(
      p->wait_for_stderr(handoff_line("h1", copy / kListenerExeName), kLimit))
      << p->err();
  auto child_pid = wait_for_new_registration("h1", p->pid());
  ASSERT_TRUE(child_pid) << p->err();
  EXPECT_NE(lookup_agent_address("h1", nestory()), first_address);
  ASSERT_TRUE(wait_until(
      [&] {
        auto rec = record("h1");
        return rec && rec->pid == PidValue(*child_pid);
      },
      kLimit))
      << read_text(perch("h1") / "info.json");
  EXPECT_EQ(record("h1")->state, PerchState::Live)
      << "the child was not given --live";
  // The child holds the id now: another start is refused, naming it.
  auto duplicate = run({"poll", "h1", "--poll-ms", "100"});
  EXPECT_EQ(duplicate.status, 1) << duplicate.err;
  EXPECT_TRUE(contains(duplicate.err,
                       "DUPLICATE:h1 already has an active listener (pid " +
                           std::to_string(*child_pid) + ")"))
      << duplicate.err;

  // The old socket is closed: a sender holding the old address is refused
  // (and spools) instead of writing into a socket that nobody reads.
  auto colon = first_address->rfind(':');
  std::string err;
  EXPECT_FALSE(platform::tcp_connect(
      first_address->substr(0, colon),
      static_cast<std::uint16_t>(std::stoi(first_address->substr(colon + 1))),
      2s, &err))
      << "the parent still accepts connections at " << *first_address;

  auto sent = run({"send", "h1", "--from", "peer", "after the hand-off"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("delivered to h1 directly"), std::string::npos)
      << sent.err;
  EXPECT_TRUE(p->wait_for_stdout(
      "<EVENT type=\"msg\" from=\"peer\">after the hand-off</EVENT>\n", kLimit))
      << p->out();

  auto stopped = run({"stop", "h1"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(p->wait(kLimit), 0) << p->err();
  EXPECT_EQ(p->err(),
            ready_line("h1") + handoff_line("h1", copy / kListenerExeName) +
                ready_line("h1") + status_line(kCrossMark, "TERMINATED:h1"));
  EXPECT_FALSE(registered_pid("h1"));
}

// start_listener cannot be used, as it puts the id straight after "poll", where -x could be taken
// for an option. The parent faces the same problem when it starts the child; a child registered
// under -x in state Live shows that both the id and --live got through.
TEST_F(Handoff, IdThatBeginsWithADashIsHandedOver) {
  const std::string id = "-x";
  // "--" keeps the id from being read as an option here too.
  ZelkProcess p(dir_.path(), {"poll", "--live", "--poll-ms", "100", "--", id},
                env());
  ASSERT_TRUE(
      wait_until([&] { return registered_pid(id).has_value(); }, kLimit))
      << p.err();
  fs::path copy = install_copy("inst-dash");
  name_install(copy);
  auto child_pid = wait_for_new_registration(id, p.pid());
  ASSERT_TRUE(child_pid) << p.err();
  ASSERT_TRUE(wait_until(
      [&] {
        auto rec = record(id);
        return rec && rec->pid == PidValue(*child_pid);
      },
      kLimit))
      << read_text(perch(id) / "info.json");
  EXPECT_EQ(record(id)->state, PerchState::Live)
      << "the child was not given --live";

  auto sent = run({"send", "--from", "peer", "--to=" + id, "to the child"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(p.wait_for_stdout(
      "<EVENT type=\"msg\" from=\"peer\">to the child</EVENT>\n", kLimit))
      << p.out();
  EXPECT_EQ(run({"stop", "--", id}).status, 0);
  EXPECT_EQ(p.wait(kLimit), 0) << p.err();
  EXPECT_EQ(p.err(),
            ready_line(id) + handoff_line(id, copy / kListenerExeName) +
                ready_line(id) + status_line(kCrossMark, "TERMINATED:" + id));
}

// Only the first process starts children. When b is named, child a reports HANDOFF_BUBBLE and
// ends, and the parent then starts b itself, so repeated hand-offs do not build a chain of nested
// listeners.
TEST_F(Handoff, BubbledChildIsReplacedByTheNewestCopy) {
  fs::path a = install_copy("inst-a"), b = install_copy("inst-b");
  name_install(a);
  auto p = start_listener("h2");
  ASSERT_TRUE(
      p->wait_for_stderr(handoff_line("h2", a / kListenerExeName), kLimit))
      << p->err();
  auto child_a = wait_for_new_registration("h2", p->pid());
  ASSERT_TRUE(child_a) << p->err();

  name_install(b);
  ASSERT_TRUE(
      p->wait_for_stderr(handoff_line("h2", b / kListenerExeName), kLimit))
      << p->err();
  auto child_b = wait_for_new_registration("h2", *child_a);
  ASSERT_TRUE(child_b) << p->err();
  EXPECT_NE(*child_b, p->pid());

  EXPECT_EQ(run({"stop", "h2"}).status, 0);
  EXPECT_EQ(p->wait(kLimit), 0) << p->err();
  // The parent registered before the file named a copy or after; either way
  // the lines come in this order.
  std::string expected =
      handoff_line("h2", a / kListenerExeName) + ready_line("h2") +
      "HANDOFF_BUBBLE:h2\n" +
      status_line(kCheckMark,
                  "HANDOFF_RESPAWN:h2 next=" +
                      platform::path_to_utf8(b / kListenerExeName)) +
      handoff_line("h2", b / kListenerExeName) + ready_line("h2") +
      status_line(kCrossMark, "TERMINATED:h2");
  EXPECT_EQ(p->err(), ready_line("h2") + expected);
}

// Child a sees an executable other than its own and bubbles, but the parent finds itself named and
// has nobody to hand over to. It ends with 42, as a bubbling child does, and leaves neither a
// registry row nor a ready file.
TEST_F(Handoff, BubbleWithNoNewerCopyLeftIsARespawnRace) {
  fs::path a = install_copy("inst-a");
  name_install(a);
  auto p = start_listener("h3");
  auto child_a = wait_for_new_registration("h3", p->pid());
  ASSERT_TRUE(child_a) << p->err();

  // Now the file names the parent's own executable: the child bubbles, and
  // the parent finds nothing to start.
  name_install(zelk_exe().parent_path());
  EXPECT_EQ(p->wait(kLimit), 42) << p->err();
  EXPECT_EQ(
      p->err(),
      ready_line("h3") + handoff_line("h3", a / kListenerExeName) +
          ready_line("h3") + "HANDOFF_BUBBLE:h3\n" +
          warning_line(
              "HANDOFF_RESPAWN_RACE:h3 handoff_available=None after bubble"));
  EXPECT_FALSE(registered_pid("h3"));
  EXPECT_FALSE(exists(perch("h3") / "ready"));
}

// With ZELK_UNDER_WRAPPER set, a listener reports HANDOFF_DEFER and exits with 2 instead of
// starting the copy itself. The second case adds ZELK_HANDOFF_CHILD, which alone gives
// HANDOFF_BUBBLE and 42, to show that the wrapper variable takes precedence.
TEST_F(Handoff, WrapperTakesTheHandoffOver) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Case cases[] = {
      {"under a wrapper", {{"ZELK_UNDER_WRAPPER", "1"}}},
      {"under a wrapper and a hand-off child",
       {{"ZELK_UNDER_WRAPPER", ""}, {"ZELK_HANDOFF_CHILD", "1"}}},
  };
  fs::path copy = install_copy("inst-w");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "w" + std::to_string(n++);
    std::error_code ec;
    // The previous round left the copy named. Removing the file lets each listener start with
    // nothing to hand over to; in the first round there is no file yet, which is no error.
    fs::remove(plugins_file(), ec);
    auto p = start_listener(id, {}, c.env);
    auto pid = p->pid();
    name_install(copy);
    EXPECT_EQ(p->wait(kLimit), 2) << p->err();
    EXPECT_EQ(p->err(), ready_line(id) + "HANDOFF_DEFER:" + id + "\n");
    // Unlike the endings with 42 or 1, a deferral leaves both the ready file and the row, which
    // still holds the pid of the process that has exited.
    EXPECT_EQ(registered_pid(id), pid) << "the registry row must stay";
    EXPECT_TRUE(exists(perch(id) / "ready"));
  }
}

// The variable makes a listener started straight from the test act as a hand-off child, so the
// child's half can be checked without a parent: no HANDOFF line, status 42, and its registration
// gone.
TEST_F(Handoff, ChildThatFindsANewerCopyBubblesUp) {
  fs::path copy = install_copy("inst-c");
  auto p = start_listener("h4", {}, {{"ZELK_HANDOFF_CHILD", "1"}});
  name_install(copy);
  EXPECT_EQ(p->wait(kLimit), 42) << p->err();
  EXPECT_EQ(p->err(), ready_line("h4") + "HANDOFF_BUBBLE:h4\n");
  EXPECT_FALSE(registered_pid("h4"));
  EXPECT_FALSE(exists(perch("h4") / "ready"));
}

// A file of the right name is enough for the listener to accept the target, and it announces the
// hand-off before trying to start it. HANDOFF_FAILED therefore follows the HANDOFF line, and the
// listener exits with 1 instead of resuming.
TEST_F(Handoff, TargetThatCannotStartFails) {
  fs::path broken = dir_.path() / "inst-broken";
  fs::create_directories(broken);
  write_text(broken / kListenerExeName, "this is not a program\n");
  auto p = start_listener("h5");
  name_install(broken);
  EXPECT_EQ(p->wait(kLimit), 1) << p->err();
  std::string prefix = ready_line("h5") +
                       handoff_line("h5", broken / kListenerExeName) +
                       "\x1b[31m\u26a0 HANDOFF_FAILED:h5 ";
  std::string err = p->err();
  ASSERT_EQ(err.substr(0, prefix.size()), prefix) << printable(err);
  std::string reason = err.substr(prefix.size());
  if (kWindows) {
    EXPECT_EQ(reason.rfind("CreateProcessW failed (err=", 0), 0u) << reason;
  } else {
    EXPECT_EQ(reason, "Failed to execute " +
                          platform::path_to_utf8(broken / kListenerExeName) +
                          ": Permission denied\x1b[0m\n");
  }
  EXPECT_FALSE(registered_pid("h5"));
  EXPECT_FALSE(exists(perch("h5") / "ready"));
}

TEST_F(Handoff, NoHandoffWithoutADifferentInstalledExecutable) {
  fs::path empty_install = dir_.path() / "inst-empty";
  fs::create_directories(empty_install);
  const fs::path own_dir = zelk_exe().parent_path();
  const std::string own_text = platform::path_to_utf8(own_dir);
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
  };
  auto naming = [](const std::string& dir) {
    return R"({"plugins":{"drav@hubfold":[{"installPath":)" + json_string(dir) +
           "}]}}";
  };
  // The first five leave nothing to start. The others name the running executable in another
  // spelling, so comparing paths as plain text would cause a hand-off to itself: with the
  // executable in /b/out, the dot-dot case names /b/out/../out.
  std::vector<Case> cases = {
      {"missing file", std::nullopt},
      {"not JSON", "{\"plugins\":"},
      {"member missing", R"({"plugins":{"drav@elsewhere":[]}})"},
      {"empty array", R"({"plugins":{"drav@hubfold":[]}})"},
      {"directory without the executable",
       naming(platform::path_to_utf8(empty_install))},
      {"the running executable with a dot component",
       naming(own_text + (kWindows ? "\\." : "/."))},
      {"the running executable through a dot-dot component",
       naming(platform::path_to_utf8(own_dir / ".." / own_dir.filename()))},
  };
  if (kWindows) {
    std::string upper = own_text, slashes = own_text;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : slashes)
      if (c == '\\') c = '/';
    cases.push_back({"the running executable in upper case", naming(upper)});
    cases.push_back(
        {"the running executable with forward slashes", naming(slashes)});
  } else {
    std::error_code ec;
    // Creating a link can fail, for instance on a file system without them; the case is then left
    // out rather than failing the test.
    fs::create_directory_symlink(own_dir, dir_.path() / "linked-build", ec);
    if (!ec) {
      cases.push_back(
          {"the running executable through a linked directory",
           naming(platform::path_to_utf8(dir_.path() / "linked-build"))});
    }
  }

  // One listener goes through all the cases. The trace gives a mark that recurs with its cycles,
  // which is how the test knows that it kept running with the file in place although nothing else
  // happens.
  auto p = start_listener("h6", {}, {{"DRAV_TRACE", "1"}});
  const std::string cycle_mark = "[POLL-DEBUG] deadline:";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(plugins_file(), ec);
    if (c.text) write_plugins(*c.text);
    // A few whole cycles with the file in place.
    std::size_t seen = count_of(p->err(), cycle_mark);
    // The first new mark may come from a cycle already under way when the file changed, so three
    // are required: with 7 marks seen, the wait ends at 10.
    ASSERT_TRUE(wait_until(
        [&] { return count_of(p->err(), cycle_mark) >= seen + 3; }, kLimit))
        << "the listener stopped cycling: "
        << p->err().substr(p->err().size() - 300);
    EXPECT_EQ(p->err().find("HANDOFF"), std::string::npos)
        << "after " << c.name;
  }
  EXPECT_EQ(registered_pid("h6"), p->pid());
  EXPECT_EQ(run({"stop", "h6"}).status, 0);
  EXPECT_EQ(p->wait(kLimit), 0);
  EXPECT_EQ(p->err().find("HANDOFF"), std::string::npos);
}

#ifndef _WIN32
// The signal goes to the parent's pid alone, so the child's end has to come from the parent's
// reaction to it. The pair together writes a single TERMINATED line.
TEST_F(Handoff, TerminatingTheParentStopsTheChildToo) {
  fs::path copy = install_copy("inst-t");
  name_install(copy);
  // SIGHUP is what a closed terminal sends.
  for (int sig : {SIGTERM, SIGHUP}) {
    const std::string id = "h7-" + std::to_string(sig);
    SCOPED_TRACE(id);
    // The copy is already named, so the row that start_listener sees may be the parent's or
    // already the child's; the next wait accepts whichever pid is not the parent's.
    auto p = start_listener(id);
    auto child = wait_for_new_registration(id, p->pid());
    ASSERT_TRUE(child) << p->err();
    // The child has bound; wait until its interrupt handler is in place too
    // (it is installed before the status file is written).
    ASSERT_TRUE(wait_until(
        [&] {
          return read_text(perch(id) / "status")
                     .find("pid=" + std::to_string(*child)) !=
                 std::string::npos;
        },
        kLimit));
    ASSERT_EQ(::kill(static_cast<pid_t>(p->pid()), sig), 0);
    EXPECT_EQ(p->wait(kLimit), 0) << p->err();
    EXPECT_EQ(p->err(),
              ready_line(id) + handoff_line(id, copy / kListenerExeName) +
                  ready_line(id) + status_line(kCrossMark, "TERMINATED:" + id));
    EXPECT_FALSE(platform::process_alive(*child));
    EXPECT_FALSE(registered_pid(id));
  }
}

// Runs zelk with args.. with SIGCHLD ignored, as some launchers leave it:
// the disposition survives the exec.
ZELK_TEST_CHILD(zelk_ignoring_sigchld) {
  ::signal(SIGCHLD, SIG_IGN);
  std::string exe = zelk_exe().native();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so they are taken only once it is complete: a later
  // insertion could move its strings. execv needs the list to end with a null pointer.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  return 127;
}

// With SIGCHLD ignored, POSIX systems discard the status of an ended child, and waiting for it
// fails with ECHILD. The parent needs that status to tell a stopped child from a bubbling one, so
// it must not depend on the inherited setting.
TEST_F(Handoff, InheritedIgnoredSigchldStillGivesTheChildsStatus) {
  platform::SpawnOptions o = env();
  o.stdout_file = dir_.path() / "parent.out";
  o.stderr_file = dir_.path() / "parent.err";
  auto p = spawn_child("zelk_ignoring_sigchld",
                       {"poll", "h8", "--poll-ms", "100"}, o);
  ASSERT_TRUE(p);
  // execv keeps the process id, so the pid of the spawned helper is also the one zelk registers.
  ASSERT_TRUE(
      wait_until([&] { return registered_pid("h8") == p->pid(); }, kLimit))
      << read_text(o.stderr_file);
  fs::path copy = install_copy("inst-s");
  name_install(copy);
  auto child = wait_for_new_registration("h8", p->pid());
  ASSERT_TRUE(child) << read_text(o.stderr_file);
  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(perch("h8") / "status")
                   .find("pid=" + std::to_string(*child)) != std::string::npos;
      },
      kLimit));
  EXPECT_EQ(run({"stop", "h8"}).status, 0);
  auto status = p->wait_for(kLimit);
  // On a timeout the process is killed so that it does not outlive the test; the empty status then
  // fails the comparison with 0.
  if (!status) p->kill();
  EXPECT_EQ(status, std::optional<int>(0)) << read_text(o.stderr_file);
  EXPECT_EQ(read_text(o.stderr_file),
            ready_line("h8") + handoff_line("h8", copy / kListenerExeName) +
                ready_line("h8") + status_line(kCrossMark, "TERMINATED:h8"));
}
#endif

}  // namespace
}  // namespace zelk::test
