// The successor listener: the installed-plugins file, path comparison, the
// hand-off child's arguments and environment, and starting and waiting for a
// child.
#include "common/successor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "test_support.h"
#include "zelk/handoff.h"

namespace zelk {
namespace {

using test::kWindows;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::u8path;

// ---- The hand-off child's arguments and environment -----------------------

TEST(HandoffArguments, RecreateTheListenerWithPsycheOverLive) {
  struct Case {
    std::string id;
    bool live, psyche;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a", true, false, {"poll", "a", "listen", "--live"}},
      {"a", true, true, {"poll", "a", "listen", "--psyche"}},
      {"a", false, true, {"poll", "a", "listen", "--psyche"}},
      {"a", false, false, {"poll", "a", "listen"}},
      {"a-b", true, false, {"poll", "a-b", "listen", "--live"}},
      // An id that looks like an option comes after "--".
      {"-x", true, false, {"poll", "--live", "--", "-x", "listen"}},
      {"--x", false, true, {"poll", "--psyche", "--", "--x", "listen"}},
      {"-", false, false, {"poll", "--", "-", "listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id " + c.id + " live=" + std::to_string(c.live) +
                 " psyche=" + std::to_string(c.psyche));
    EXPECT_EQ(handoff_arguments(c.id, c.live, c.psyche), c.expected);
  }
}

TEST(HandoffEnvironment, DropsBothMarkersInAnyAsciiCaseAndAddsThemOnce) {
  const EnvVars inherited = {
      {"PATH", "/bin"},
      {"zelk_handoff_child", "x"},
      {"Drav_Trampoline_Guard", "y"},
      {"ZELK_HANDOFF_CHILDREN", "kept: a longer name"},
      {"ZELK_HANDOFF_CH\xc4\xb0LD", "kept: only ASCII letters fold"},
      {"ZELK_HANDOFF_CHILD", "1"},
      {"HOME", "/home/u"},
  };
  const EnvVars expected = {
      {"PATH", "/bin"},
      {"ZELK_HANDOFF_CHILDREN", "kept: a longer name"},
      {"ZELK_HANDOFF_CH\xc4\xb0LD", "kept: only ASCII letters fold"},
      {"HOME", "/home/u"},
      {"ZELK_HANDOFF_CHILD", "1"},
      {"DRAV_TRAMPOLINE_GUARD", "1"},
  };
  EXPECT_EQ(handoff_environment(inherited), expected);
  // With nothing inherited the two markers still come out, so the result is not the empty list
  // that spawn_and_wait takes as a request to inherit.
  EXPECT_EQ(handoff_environment({}), (EnvVars{{"ZELK_HANDOFF_CHILD", "1"},
                                              {"DRAV_TRAMPOLINE_GUARD", "1"}}));
}

// ---- The installed-plugins file --------------------------------------------

std::string plugins_json(const std::string& install_path_member) {
  // The argument is a complete JSON member and goes in as it is, so a caller can also give it a
  // wrong type or another name. The entry other@x stands first with its own path, which catches
  // code that takes the first plugin it meets.
  return R"({"version":2,"plugins":{"other@x":[{"installPath":"/nope"}],)"
         R"("drav@hubfold":[{"scope":"user",)" +
         install_path_member + R"(}]}})";
}

TEST(InstallPathFromJson, FollowsTheOnePathAndRejectsEveryOtherShape) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the install path", plugins_json(R"("installPath":"/opt/drav/1.2")"),
       "/opt/drav/1.2"},
      {"only the first element counts",
       R"({"plugins":{"drav@hubfold":[{"installPath":"first"},{"installPath":"second"}]}})",
       "first"},
      {"escapes and non-ASCII",
       R"({"plugins":{"drav@hubfold":[{"installPath":"C:\\d\u00e4"}]}})",
       "C:\\d\xc3\xa4"},
      {"empty text", "", std::nullopt},
      {"not JSON", "{plugins", std::nullopt},
      {"top level is an array", "[]", std::nullopt},
      {"no plugins member", R"({"version":2})", std::nullopt},
      {"plugins is an array", R"({"plugins":[]})", std::nullopt},
      {"no drav@hubfold member",
       R"({"plugins":{"drav@other":[{"installPath":"x"}]}})", std::nullopt},
      {"drav@hubfold is an object",
       R"({"plugins":{"drav@hubfold":{"installPath":"x"}}})", std::nullopt},
      {"empty array", R"({"plugins":{"drav@hubfold":[]}})", std::nullopt},
      {"first element is a string", R"({"plugins":{"drav@hubfold":["x"]}})",
       std::nullopt},
      {"no installPath", plugins_json(R"("version":"1.2")"), std::nullopt},
      {"installPath is a number", plugins_json(R"("installPath":12)"),
       std::nullopt},
      {"installPath is null", plugins_json(R"("installPath":null)"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    EXPECT_EQ(install_path_from_json(c.text), c.expected);
  }
}

// A private profile directory with an installed-plugins file and
// installation directories in it.
class InstalledListener : public ::testing::Test {
 protected:
  // Spelled out here and not taken from installed_plugins_path(), so that PathIsBelowTheProfile
  // can compare the two.
  fs::path plugins_file() const {
    return dir_.path() / ".claude" / "plugins" / "installed_plugins.json";
  }
  void write_plugins(const std::string& text) {
    fs::create_directories(plugins_file().parent_path());
    test::write_text(plugins_file(), text);
  }
  // Puts a backslash before backslashes and quotes, so C:\a is written "C:\\a". Control characters
  // are not escaped, so the path must not hold them.
  static std::string json_string(const fs::path& p) {
    std::string out = "\"";
    for (char c : platform::path_to_utf8(p)) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  void name_install_dir(const fs::path& install) {
    write_plugins(plugins_json("\"installPath\":" + json_string(install)));
  }
  // An installation directory holding a (dummy) listener executable.
  fs::path make_install(const std::string& name) {
    // Returns the directory, so the lookup's expected result is that directory joined with
    // kListenerExeName. What the file contains does not matter, as these tests do not start it.
    fs::path install = dir_.path() / u8path(name);
    fs::create_directories(install);
    test::write_text(install / kListenerExeName, "not really a program");
    return install;
  }

  // Must stay declared before profile_: that initializer reads dir_.path(), and members are
  // destroyed in reverse order, so profile_ is gone before the directory object is.
  TempDir dir_;
  ScopedEnv profile_{"USERPROFILE", platform::path_to_utf8(dir_.path())};
};

TEST_F(InstalledListener, PathIsBelowTheProfile) {
  // The fixture writes to plugins_file(), so if the two paths differed, the other tests would
  // write a file that the lookup does not read.
  ASSERT_EQ(installed_plugins_path(), plugins_file());
}

TEST_F(InstalledListener, AbsentForEveryBadFile) {
  // Made first but named in no plugins file until the loop is over; the last two checks then show
  // that the lookup works once the file is good.
  fs::path good = make_install("inst");
  fs::path empty = dir_.path() / "empty-inst";
  fs::create_directories(empty);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
  };
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"not JSON", "{\"plugins\": "},
      {"member missing", R"({"plugins":{}})"},
      {"empty array", R"({"plugins":{"drav@hubfold":[]}})"},
      {"directory without the executable",
       plugins_json("\"installPath\":" + json_string(empty))},
      {"directory that does not exist",
       plugins_json("\"installPath\":" + json_string(dir_.path() / "gone"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case wrote, so the text of one case cannot answer for the next. The
    // error_code form keeps a failing removal from throwing.
    fs::remove(plugins_file(), ec);
    if (c.text) write_plugins(*c.text);
    EXPECT_EQ(find_installed_listener(), std::nullopt);
    EXPECT_EQ(find_handoff_target(), std::nullopt);
  }
  // A good file must be found right after a row of failures, so an absent result must not stick.
  // Both lookups agree here because the dummy file is not the running program.
  name_install_dir(good);
  EXPECT_EQ(find_installed_listener(), good / kListenerExeName);
  EXPECT_EQ(find_handoff_target(), good / kListenerExeName);
}

TEST_F(InstalledListener, WithoutUserProfileOnlyPosixFallsBackToHome) {
  fs::path install = make_install("inst");
  name_install_dir(install);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", platform::path_to_utf8(dir_.path()));
  // HOME now leads to the very file that USERPROFILE led to, so the result depends only on whether
  // the platform looks at HOME.
  if (kWindows) {
    EXPECT_EQ(find_installed_listener(), std::nullopt);
  } else {
    EXPECT_EQ(find_installed_listener(), install / kListenerExeName);
  }
}

TEST_F(InstalledListener, FileIsParsedAgainOnlyWhenItChanged) {
  // Two installation directories whose names have the same length, so the
  // file can be rewritten in place with the same size.
  fs::path a = make_install("instA"), b = make_install("instB");
  // The order matters from here on: look up, so that the file's state is remembered, then change
  // the file, then look up again. Getting instA or instB back tells whether the text was read
  // anew.
  name_install_dir(a);
  ASSERT_EQ(find_installed_listener(), a / kListenerExeName);

  // A whole-second write time, which every file system can store exactly.
  auto written = std::chrono::time_point_cast<std::chrono::seconds>(
      fs::last_write_time(plugins_file()));
  fs::last_write_time(plugins_file(), written);
  // This second lookup makes the finder remember the whole-second time. Without it the remembered
  // time could still hold a fraction, and the rewrite below would count as a change for that
  // reason alone.
  ASSERT_EQ(find_installed_listener(), a / kListenerExeName);
  auto before = platform::file_state(plugins_file());
  test::write_text(plugins_file(),
                   plugins_json("\"installPath\":" + json_string(b)));
  fs::last_write_time(plugins_file(), written);
  // The next check means something only if file_state sees no difference; with one, parsing again
  // would be correct.
  if (platform::file_state(plugins_file()) != before) {
    GTEST_SKIP()
        << "the write time cannot be put back exactly on this file system";
  }
  // The file already names instB, so instA can come only from the remembered result.
  EXPECT_EQ(find_installed_listener(), a / kListenerExeName)
      << "an unchanged file must not be read again";

  // The executable's existence is checked every time.
  fs::remove(a / kListenerExeName);
  // The remembered path is still that of instA. Only its missing file makes the result absent, and
  // putting the file back is enough to find it again.
  EXPECT_EQ(find_installed_listener(), std::nullopt);
  test::write_text(a / kListenerExeName, "back");
  EXPECT_EQ(find_installed_listener(), a / kListenerExeName);

  // A new write time makes it count as changed.
  fs::last_write_time(plugins_file(), written + 2s);
  // Only now is the instB text read. Two seconds is a step that even a file system with two-second
  // write times can hold.
  EXPECT_EQ(find_installed_listener(), b / kListenerExeName);

  // So does a whole-file replacement, even with the old write time.
  fs::path fresh = dir_.path() / "fresh.json";
  test::write_text(fresh, plugins_json("\"installPath\":" + json_string(a)));
  fs::last_write_time(fresh, written + 2s);
  // The new file has the size and write time of the remembered one, since the two directory names
  // are equally long, so neither of these gives the change away.
  fs::rename(fresh, plugins_file());
  EXPECT_EQ(find_installed_listener(), a / kListenerExeName);
}

// ---- same_executable --------------------------------------------------------

TEST(SameExecutable, ComparesFilesNotSpellings) {
  TempDir dir;
  fs::path sub = dir.path() / "sub";
  // inner has to exist, because POSIX systems look up the components one by one and inner/.. fails
  // when inner is missing.
  fs::create_directories(sub / "inner");
  fs::path exe = sub / "prog";
  test::write_text(exe, "x");
  test::write_text(sub / "other", "x");
  struct Case {
    const char* name;
    fs::path a, b;
    bool expected;
  };
  // A missing file has no identity to compare, so in those rows the paths have to decide: two
  // equal ones count as the same, two different ones do not.
  std::vector<Case> cases = {
      {"the same path", exe, exe, true},
      {"a dot component", exe, sub / "." / "prog", true},
      {"a dot-dot component", exe, sub / "inner" / ".." / "prog", true},
      {"another file with the same content", exe, sub / "other", false},
      {"a missing file", exe, sub / "missing", false},
      {"two equal paths of a missing file", sub / "missing", sub / "missing",
       true},
      {"two different missing files", sub / "missing", sub / "missing2", false},
  };
  if (kWindows) {
    cases.push_back(
        {"another letter case", exe, dir.path() / "SUB" / "PROG", true});
    cases.push_back({"forward slashes", exe,
                     u8path(platform::path_to_utf8(sub) + "/prog"), true});
  }
  std::error_code ec;
  // Creating a link can fail, for example on Windows without the needed right; its row is then
  // left out and the test goes on.
  fs::create_symlink(exe, dir.path() / "link", ec);
  if (!ec) cases.push_back({"a symbolic link", exe, dir.path() / "link", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + platform::path_to_utf8(c.b));
    // Both orders are tried because the answer must not depend on which side is the link or the
    // missing file.
    EXPECT_EQ(same_executable(c.a, c.b), c.expected);
    EXPECT_EQ(same_executable(c.b, c.a), c.expected);
  }
}

TEST_F(InstalledListener, RunningExecutableIsNoHandoffTarget) {
  // The installed "executable" is a link to this very test program.
  fs::path install = dir_.path() / "inst";
  // make_install is not used here, as its dummy file would stand where the link has to go.
  fs::create_directories(install);
  std::error_code ec;
  fs::create_symlink(*platform::current_exe_path(), install / kListenerExeName,
                     ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  name_install_dir(install);
  EXPECT_EQ(find_installed_listener(), install / kListenerExeName);
  EXPECT_EQ(find_handoff_target(), std::nullopt);
}

// ---- spawn_and_wait ---------------------------------------------------------

ZELK_TEST_CHILD(spawn_exit_with) {
  // exit_process ends the process from here and not by a return from the body, so buffered output
  // is written out first.
  std::fflush(stdout);
  platform::exit_process(std::stoi(args.at(0)));
}

// Writes every environment variable as "name=value\n" to the file args[0].
ZELK_TEST_CHILD(dump_env) {
  std::string text;
  for (const auto& [name, value] : platform::environment())
    text += name + "=" + value + "\n";
  test::write_text(u8path(args.at(0)), text);
  return 0;
}

// Writes args[0] to standard output, then (POSIX) the descriptors above 2
// that are open in this process.
ZELK_TEST_CHILD(print_and_list_fds) {
  std::printf("%s\n", args.at(0).c_str());
#ifndef _WIN32
  for (int fd = 3; fd < 256; ++fd) {
    // fcntl gives -1 for a closed descriptor, so the open ones are found without changing them.
    if (::fcntl(fd, F_GETFD) != -1) std::printf("open fd %d\n", fd);
  }
#endif
  std::fflush(stdout);
  return 0;
}

// Writes its pid to the file args[0], then waits (at most a minute) to be
// ended by a signal.
ZELK_TEST_CHILD(wait_for_signal) {
  // The pid is also the ready sign: the test sends its signal only after this file has text.
  test::write_text(u8path(args.at(0)), std::to_string(platform::current_pid()));
  std::this_thread::sleep_for(60s);
  return 0;
}

// Runs spawn_and_wait with this test program and the child given in args,
// and ends with its result (99 with the error text on stderr when it fails).
// On POSIX it first opens a descriptor without close-on-exec, which the
// grandchild must not inherit.
ZELK_TEST_CHILD(relay) {
#ifndef _WIN32
  // dup gives the lowest free number and leaves close-on-exec off, so if it got through,
  // print_and_list_fds would print an "open fd" line for it.
  int leaked = ::dup(1);
  (void)leaked;
#endif
  // args goes on unchanged, so it must already begin with --child and a name; the tests build it
  // with child_args.
  auto r = spawn_and_wait(*platform::current_exe_path(), args, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 99;
  }
  return r.value();
}

std::vector<std::string> child_args(const std::string& name,
                                    std::vector<std::string> rest = {}) {
  // With these two words in front, this program runs the named ZELK_TEST_CHILD body, which sees
  // rest as its args.
  std::vector<std::string> args{"--child", name};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(SpawnAndWait, ReturnsTheChildsExitCode) {
  // Pairs of exit code and expected result. 259 is the value of STILL_ACTIVE, which Windows also
  // reports for a process that has not ended, hence the -1 below.
  std::vector<std::pair<int, int>> cases = {{0, 0}, {3, 3}, {42, 42}, {1, 1}};
  // Only Windows has exit codes above 255; STILL_ACTIVE cannot be told apart
  // from a running child.
  if (kWindows) cases.push_back({259, -1});
  for (auto [code, expected] : cases) {
    SCOPED_TRACE("exit code " + std::to_string(code));
    auto r = spawn_and_wait(
        *platform::current_exe_path(),
        child_args("spawn_exit_with", {std::to_string(code)}), {});
    // Even the -1 for code 259 comes back as a value and not as an error.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), expected);
  }
}

TEST(SpawnAndWait, GivesExactlyTheListedEnvironment) {
  TempDir dir;
  fs::path out = dir.path() / "env.txt";
  ScopedEnv parent_only("ZELK_SPAWN_TEST_PARENT_ONLY", "from the parent");
  // ZELK_B stands before ZELK_A, so a sorted list would be noticed, and "x y=z" has a space and a
  // second equals sign that must survive in the value.
  EnvVars vars = {{"ZELK_B", "2"},
                  {"ZELK_A", "x y=z"},
                  {"ZELK_UNICODE", "\xc3\xa4\xe2\x82\xac"}};
  // A Windows program needs these to start at all.
  for (const char* name : {"SystemRoot", "WINDIR", "PATH"}) {
    if (!kWindows) break;
    if (auto v = platform::get_env(name)) vars.emplace_back(name, *v);
  }
  auto r = spawn_and_wait(*platform::current_exe_path(),
                          child_args("dump_env", {platform::path_to_utf8(out)}),
                          vars);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r.value(), 0);
  std::string expected;
  for (const auto& [name, value] : vars) expected += name + "=" + value + "\n";
  std::string got = test::read_text(out);
  if (kWindows) {
    // The system adds and moves entries of its own; ours come in our order.
    std::string ours, ours_expected;
    // dump_env ends its entries with a newline, so find succeeds while pos is below the size. The
    // + 1 keeps that newline in the line, as in the expected text.
    for (std::size_t pos = 0; pos < got.size();) {
      std::size_t end = got.find('\n', pos);
      std::string line = got.substr(pos, end - pos + 1);
      // ZELK_SPAWN_TEST_PARENT_ONLY has this prefix too, so if it leaked, it would also spoil this
      // comparison.
      if (line.rfind("ZELK_", 0) == 0) ours += line;
      pos = end + 1;
    }
    for (const auto& [name, value] : vars) {
      if (name.rfind("ZELK_", 0) == 0)
        ours_expected += name + "=" + value + "\n";
    }
    EXPECT_EQ(ours, ours_expected) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(got.find("ZELK_SPAWN_TEST_PARENT_ONLY"), std::string::npos) << got;
}

TEST(SpawnAndWait, EmptyListInheritsThisEnvironment) {
  TempDir dir;
  fs::path out = dir.path() / "env.txt";
  ScopedEnv parent_only("ZELK_SPAWN_TEST_PARENT_ONLY", "from the parent");
  auto r = spawn_and_wait(*platform::current_exe_path(),
                          child_args("dump_env", {platform::path_to_utf8(out)}),
                          {});
  ASSERT_TRUE(r) << r.error().message;
  // Only one line is looked for, as the rest depends on the machine. Since an empty list means
  // inherit, a caller cannot use it to ask for an empty environment.
  EXPECT_NE(test::read_text(out).find(
                "ZELK_SPAWN_TEST_PARENT_ONLY=from the parent\n"),
            std::string::npos);
}

TEST(SpawnAndWait, AMissingProgramIsAnErrorText) {
  TempDir dir;
  fs::path missing = dir.path() / "no-such-program";
  // On POSIX exec can fail only once the new process exists, yet the caller must get an error text
  // and not an exit code.
  auto r = spawn_and_wait(missing, {"x"}, {});
  ASSERT_FALSE(r);
  // ERROR_FILE_NOT_FOUND on Windows.
  std::string expected = kWindows ? "CreateProcessW failed (err=2)"
                                  : "Failed to execute " +
                                        platform::path_to_utf8(missing) +
                                        ": No such file or directory";
  EXPECT_EQ(r.error().message, expected);
}

TEST(SpawnAndWait, ChildSharesStandardOutputAndNothingElse) {
  TempDir dir;
  platform::SpawnOptions o;
  o.stdout_file = dir.path() / "out.txt";
  o.stderr_file = dir.path() / "err.txt";
  // Two levels are needed: the relay gets a file as its standard output, and it starts the
  // grandchild through spawn_and_wait. The text reaches out.txt only if the grandchild shares that
  // stream, and an inherited descriptor would add a line that breaks the exact comparison.
  auto relay = test::spawn_child(
      "relay", child_args("print_and_list_fds", {"from the grandchild"}), o);
  ASSERT_TRUE(relay);
  auto status = relay->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << test::read_text(o.stderr_file);
  EXPECT_EQ(test::read_text(o.stdout_file), "from the grandchild\n");
}

#ifdef _WIN32
// Exits with 1 when this process runs inside a job, else 0.
ZELK_TEST_CHILD(report_job) {
  (void)args;
  BOOL in_job = FALSE;
  // A null job handle asks about any job at all. A failed query ends with 2, which neither case
  // expects.
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job)) return 2;
  return in_job ? 1 : 0;
}

// Puts itself into a new job (args[0] "allow" permits breakaway), then
// relays "report_job" through spawn_and_wait.
ZELK_TEST_CHILD(in_job_relay) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return 90;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (args.at(0) == "allow") {
    // The permission alone moves nobody out: the child has to be created with
    // CREATE_BREAKAWAY_FROM_JOB. Without the permission Windows refuses such a start, yet the
    // child must still run, inside the job.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                   &limits, sizeof limits))
      return 91;
  }
  // Has to come before the start, as a child gets its job membership from its parent when it is
  // created. The statuses 90 to 92 and 99 tell which step failed.
  if (!::AssignProcessToJobObject(job, ::GetCurrentProcess())) return 92;
  auto r = spawn_and_wait(*platform::current_exe_path(),
                          child_args("report_job"), {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 99;
  }
  return r.value();
}

TEST(SpawnAndWait, LeavesTheJobWhenAllowedAndStaysInItOtherwise) {
  struct Case {
    const char* job;
    int expected;  // report_job's status: 0 outside a job, 1 inside
  };
  for (const Case& c : {Case{"allow", 0}, Case{"forbid", 1}}) {
    SCOPED_TRACE(std::string("breakaway: ") + c.job);
    auto relay = test::spawn_child("in_job_relay", {c.job});
    ASSERT_TRUE(relay);
    auto status = relay->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.expected);
  }
}
#else
ZELK_TEST_CHILD(die_by_signal) {
  ::kill(::getpid(), std::stoi(args.at(0)));
  // Covers the time until the signal takes effect. A signal that does not end the process leads to
  // status 0, which the test does not accept.
  std::this_thread::sleep_for(60s);
  return 0;
}

TEST(SpawnAndWait, DeathBySignalIs128PlusTheSignal) {
  auto r = spawn_and_wait(
      *platform::current_exe_path(),
      child_args("die_by_signal", {std::to_string(SIGKILL)}), {});
  ASSERT_TRUE(r) << r.error().message;
  // SIGKILL is 9, so the result is 137.
  EXPECT_EQ(r.value(), 128 + SIGKILL);
}

TEST(SpawnAndWait, TerminationOfTheParentAlonePassesToTheChild) {
  TempDir dir;
  fs::path pid_file = dir.path() / "grandchild.pid";
  auto relay = test::spawn_child(
      "relay",
      child_args("wait_for_signal", {platform::path_to_utf8(pid_file)}));
  ASSERT_TRUE(relay);
  // Waits for text and not just for the file, which can exist before the pid is in it.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::read_text(pid_file).empty(); }, 30s));
  auto grandchild = static_cast<pid_t>(std::stoi(test::read_text(pid_file)));
  // A positive pid reaches the relay alone, unlike Ctrl+C in a terminal, which goes to the whole
  // foreground group. The grandchild can therefore get the signal only if the relay passes it on.
  ASSERT_EQ(::kill(static_cast<pid_t>(relay->pid()), SIGTERM), 0);
  // SIGTERM is 15, so the relay has to end with 143, which still fits the 8 bits of a POSIX exit
  // status.
  auto status = relay->wait_for(30s);
  ASSERT_TRUE(status);
  // The relay ends with the grandchild's status: it died of the passed-on
  // SIGTERM, and was reaped, so it is no longer there.
  EXPECT_EQ(*status, 128 + SIGTERM);
  bool gone = test::wait_until(
      [&] { return !platform::process_alive(grandchild); }, 10s);
  // Comes before the check so that a leftover grandchild does not sleep on for the rest of its
  // minute.
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the grandchild was left running";
}
#endif

}  // namespace
}  // namespace zelk
