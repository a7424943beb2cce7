// The home is zelk's own: a link planted where a file belongs is replaced,
// never written through; a home, nestory or perch that another user owns or
// may write is refused; a FIFO where a file belongs is named, never waited
// on; and what zelk creates is private to the user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Bounds each wait for a process here. A zelk blocked on a FIFO then shows up as an empty exit
// status after 20 seconds instead of hanging the whole test run.
constexpr auto kLimit = 20s;

#ifndef _WIN32

// The checks rest on POSIX modes, owners, links and FIFOs, so the fixture and its tests are built
// only where those exist.
class HomeSafety : public BlackBoxTest {
 protected:
  // Uses lstat, so a link would be judged by its own mode and not its target's. The mask 07777
  // keeps the setuid, setgid and sticky bits, so comparing with 0700 also rules those out. If
  // lstat fails, the expectation is recorded and 0 is returned.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Looks at the path itself without following it. With the error code overload a missing path
  // gives false instead of throwing, so false alone doesn't prove that a file is there.
  static bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
  }
  // Creates the parents too, so a test can plant a FIFO in a home that doesn't exist yet. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  static void make_fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  }
  // Standard error is read after the wait, so on a normal stop it holds everything the listener
  // wrote, shutdown included.
  std::string stop_and_collect(ZelkProcess& p, const std::string& id) {
    write_text(perch(id) / ".stop", "");
    EXPECT_EQ(p.wait(kLimit), 0) << p.err();
    return p.err();
  }
};

TEST_F(HomeSafety, LinksInThePerchAreReplacedAndTheirTargetsKept) {
  // The targets lie outside the perch and each has its own text, so a write through any one link
  // is noticed and can be told from the others.
  const fs::path victims = dir_.path() / "victims";
  fs::create_directories(victims / "inbox");
  write_text(victims / "idle", "idle target");
  write_text(victims / "status", "status target");
  write_text(victims / "info", "info target");
  write_text(victims / "inbox" / "keep.msg", "inbox target");
  // The perch and its links must be in place before the listener starts, so that it meets them
  // when it first creates its files.
  fs::create_directories(perch("ln"));
  fs::create_symlink(victims / "idle", perch("ln") / ".idle-ready");
  fs::create_symlink(victims / "status", perch("ln") / "status");
  fs::create_symlink(victims / "info", perch("ln") / "info.json");
  fs::create_directory_symlink(victims / "inbox", perch("ln") / "inbox");

  auto p = start_listener("ln");
  const std::string err = stop_and_collect(*p, "ln");

  EXPECT_EQ(read_text(victims / "idle"), "idle target");
  EXPECT_EQ(read_text(victims / "status"), "status target");
  EXPECT_EQ(read_text(victims / "info"), "info target");
  EXPECT_EQ(read_text(victims / "inbox" / "keep.msg"), "inbox target");
  // A missing file would pass this check as well; the two content checks that follow show that
  // real files took the links' places.
  for (const char* name : {"status", "info.json"}) {
    EXPECT_FALSE(is_link(perch("ln") / name)) << name;
  }
  EXPECT_TRUE(contains(read_text(perch("ln") / "status"), "STATUS:ln pid="));
  EXPECT_TRUE(contains(read_text(perch("ln") / "info.json"), "\"zelk_id\""));
  // Said once per path, however often the listener sets the marker.
  for (const char* name : {".idle-ready", "status"}) {
    // The text includes the full path, so each count covers one link only.
    const std::string shown =
        (perch("ln") / name).string() + " is a symbolic link where a file";
    EXPECT_EQ(count_of(err, shown), 1u) << name << "\n" << err;
  }
  EXPECT_EQ(count_of(err, (perch("ln") / "inbox").string() +
                              " is a symbolic link where a directory"),
            1u)
      << err;
}

TEST_F(HomeSafety, NewDirectoriesAndFilesArePrivate) {
  // No listener runs in this test: send and pulse alone have to create the directories and files
  // whose modes are checked.
  auto r = run({"send", "pv", "--from", "me", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"pulse", "pv", "--in", "600", "later"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const fs::path& d : {home_, nestory(), perch("pv"), home_ / "pulses"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  for (const fs::path& f :
       {perch("pv") / "spool.db", perch("pv") / ".has-messages",
        pulse_file("pv"), nestory() / ".registry"}) {
    // Files these two commands didn't create are skipped. The check for spool.db after the loop
    // keeps the test from passing with nothing examined.
    if (exists(f)) {
      EXPECT_EQ(mode_of(f), 0600u) << f;
    }
  }
  EXPECT_TRUE(exists(perch("pv") / "spool.db"));
}

// A home made readable by others on purpose stays usable.
TEST_F(HomeSafety, HomeReadableByOthersIsUsed) {
  fs::create_directories(perch("ro"));
  // 0755 gives others read and search but no write bit, which is what separates this home from the
  // refused ones in the next test.
  for (const fs::path& d : {home_, nestory(), perch("ro")}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  auto r = run({"send", "ro", "--from", "me", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(HomeSafety, DirectoriesOthersControlAreRefused) {
  struct Case {
    const char* name;
    const char* dir;  // home, nestory, pulses or perch
    unsigned mode;
    bool other_owner;
    const char* problem;
  };
  // The modes cover the write bits apart and together: 0770 has the group's, 0702 the others',
  // 0722 and 0777 both. The rows with another owner keep 0700, so only the owner can be the ground
  // for refusal.
  const Case cases[] = {
      {"home 0777", "home", 0777, false,
       "is writable by group or others (mode 0777)"},
      {"nestory 0770", "nestory", 0770, false,
       "is writable by group or others (mode 0770)"},
      {"perch 0702", "perch", 0702, false,
       "is writable by group or others (mode 0702)"},
      {"pulses 0722", "pulses", 0722, false,
       "is writable by group or others (mode 0722)"},
      {"home of nobody", "home", 0700, true, "is owned by uid 65534"},
      {"perch of nobody", "perch", 0700, true, "is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) {
      std::cout << "skipped " << c.name
                << ": only root can give a directory to another user\n";
      continue;
    }
    // A fresh tree for each case, so a changed mode or owner can't carry over into the next one.
    TempDir root;
    const fs::path home = root.path() / "home";
    const std::string which = c.dir;
    const fs::path dir = which == "home"      ? home
                         : which == "nestory" ? home / "nestory"
                         : which == "pulses"  ? home / "pulses"
                                              : home / "nestory" / "bob";
    fs::create_directories(home / "nestory" / "bob");
    fs::create_directories(home / "pulses");
    // A link where the marker belongs, to a file of this user's.
    write_text(root.path() / "mine", "precious");
    fs::create_symlink(root.path() / "mine",
                       home / "nestory" / "bob" / ".idle-ready");
    // Set last, once everything below exists, and by chmod because the umask doesn't alter its
    // result. Only this one directory is given the case's mode.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }

    // The listener and pulse stop; a sender, which turns every stop into a
    // failed delivery, fails.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"poll", "bob", "--poll-ms", "100"},
          which == "pulses"
              ? std::vector<std::string>{"pulse", "bob", "--in", "60", "x"}
              : std::vector<std::string>{"send", "bob", "--from", "me",
                                         "hi"}}) {
      ZelkProcess p(root.path(), args,
                    zelk_env(home, root.path(), root.path(), Trace::off));
      auto status = p.wait(kLimit);
      ASSERT_TRUE(status.has_value()) << shown(args) << p.err();
      // In the pulses case the second command is pulse, so both commands must exit with 101 there;
      // send needs only some nonzero status.
      if (args[0] != "send") {
        EXPECT_EQ(*status, 101) << shown(args) << p.err();
      } else {
        EXPECT_NE(*status, 0) << shown(args) << p.err();
      }
      // For "perch 0702" this expects "Refusing to use the perch directory: ", the path ending in
      // nestory/bob, then " is writable by group or others (mode 0702)".
      EXPECT_TRUE(contains(p.err(), "Refusing to use the " + which +
                                        " directory: " + dir.string() + " " +
                                        c.problem))
          << shown(args) << p.err();
    }
    // The marker link was planted inside the perch, so an unchanged target shows that neither
    // command wrote through it before refusing.
    EXPECT_EQ(read_text(root.path() / "mine"), "precious");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
}

// Every command ends; those that report what they could not read name the
// FIFO. (What the alarm commands say of an unreadable alarm file, and
// stop's fallback to the session record, are theirs to decide.)
TEST_F(HomeSafety, FifosWhereFilesBelongAreNotWaitedOn) {
  struct Command {
    std::vector<std::string> args;
    // False means only that the wording isn't checked; the command must still end in time.
    bool names_fifo;
  };
  struct Case {
    const char* file;  // below the home
    std::vector<Command> commands;
  };
  const Case cases[] = {
      {"pulses/bob.json",
       {{{"status", "bob"}, true},
        {{"pulses", "bob"}, false},
        {{"pulse", "bob", "--in", "60", "x"}, false},
        {{"pulse", "bob", "--cancel", "--all"}, false}}},
      {"nestory/.registry",
       {{{"agents"}, true},
        {{"status", "bob"}, true},
        {{"stop", "bob"}, false}}},
      {"nestory/bob/spool.db", {{{"inbox", "bob"}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home / "nestory" / "bob");
    fs::create_directories(home / "pulses");
    // Nothing ever opens the other end, so a plain blocking open for reading would never return.
    // The case's commands run one after another against this same FIFO.
    make_fifo(home / c.file);
    for (const auto& command : c.commands) {
      ZelkProcess p(root.path(), command.args,
                    zelk_env(home, root.path(), root.path(), Trace::off));
      auto status = p.wait(kLimit);
      // Only the fact of ending is checked, not the exit status. EXPECT lets the remaining
      // commands run after one that hangs.
      EXPECT_TRUE(status.has_value()) << shown(command.args) << "hangs";
      if (command.names_fifo) {
        EXPECT_TRUE(contains(p.out() + p.err(), "a FIFO, not a regular file"))
            << shown(command.args) << p.out() << p.err();
      }
    }
  }
}

TEST_F(HomeSafety, ListenerStartsAndStopsBesideFifos) {
  for (const char* file : {"pulses/ff.json", "nestory/ff/info.json"}) {
    SCOPED_TRACE(file);
    TempDir root;
    const fs::path home = root.path() / "home";
    make_fifo(home / file);
    ZelkProcess p(root.path(), {"poll", "ff", "--poll-ms", "100"},
                  zelk_env(home, root.path(), root.path(), Trace::off));
    // The marker shows that start-up got past the FIFO. Waiting for it also means the perch exists
    // before .stop is written there, which matters for the pulses case, where only the home and
    // pulses directories were made beforehand.
    EXPECT_TRUE(wait_until(
        [&] { return exists(home / "nestory" / "ff" / ".idle-ready"); },
        kLimit))
        << p.err();
    write_text(home / "nestory" / "ff" / ".stop", "");
    EXPECT_EQ(p.wait(kLimit), std::optional<int>(0)) << p.err();
    if (std::string(file) == "pulses/ff.json") {
      // Exactly one report is expected, although the listener polls every 100 ms.
      EXPECT_EQ(count_of(p.err(), "Failed to read alarm file " +
                                      (home / file).string() +
                                      ": a FIFO, not a regular file"),
                1u)
          << p.err();
    }
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace zelk::test
