#include "common/nestory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/fatal.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;

using test::ScopedEnv;
using test::ScopedHome;
using test::TempDir;

// Printable form of a text for failure messages.
std::string shown(const std::string& text) {
  return "\"" + test::printable(text) + "\"";
}

// Sets variables for the guard's lifetime and restores their old values.
class EnvGuard {
 public:
  // Each old value is read before the new one is set. A missing value is kept as nullopt, which
  // differs from an empty string: on restore it unsets the variable again.
  explicit EnvGuard(
      const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      saved_.emplace_back(name, platform::get_env(name));
      set(name, value);
    }
  }
  // The map gave each name once, so the order of restoring does not matter.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  // A void function of its own because gtest's ASSERT macros return from the enclosing function
  // and cannot be used in a constructor or destructor. A failed assertion therefore leaves only
  // this call, and the loop goes on to the next variable.
  static void set(const std::string& name,
                  const std::optional<std::string>& value) {
    std::string err;
    if (value) {
      ASSERT_TRUE(platform::set_env(name, *value, &err)) << err;
    } else {
      platform::unset_env(name);
    }
  }
  // Names with their values from before the guard; nullopt means the variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::path under(const fs::path& root, const std::string& rel) {
  return root / platform::path_from_utf8(rel);
}

TEST(HomeDir, ResolvesFromTheEnvironmentInOrder) {
  // "{T}" in a value stands for the case's temporary directory.
  struct Case {
    const char* name;
    // Rows that only make sense on one system are switched off for the other; on Windows the
    // XDG_DATA_HOME and HOME fallbacks do not apply.
    bool on_windows, on_posix;
    // nullopt leaves the variable unset and "" sets it to an empty value, so both forms can be
    // tested.
    std::optional<std::string> drav_home, local_app_data, user_profile, xdg,
        home;
    const char* expected;  // relative to the temporary directory
  };
  // Earlier variables win although all later ones are set too. DRAV_HOME is used as it is, while
  // the others get a suffix: LOCALAPPDATA={T}/lad gives lad/drav. The Windows variables are
  // honoured on POSIX as well, ahead of XDG_DATA_HOME.
  const std::vector<Case> cases = {
      {"DRAV_HOME deep and missing, taken verbatim", true, true,
       "{T}/deep/er/home", "{T}/lad", "{T}/up", "{T}/xdg", "{T}/h",
       "deep/er/home"},
      {"empty DRAV_HOME counts as unset", true, true, "", "{T}/lad", "{T}/up",
       "{T}/xdg", "{T}/h", "lad/drav"},
      {"LOCALAPPDATA", true, true, std::nullopt, "{T}/lad", "{T}/up", "{T}/xdg",
       "{T}/h", "lad/drav"},
      {"empty LOCALAPPDATA falls back to USERPROFILE", true, true, std::nullopt,
       "", "{T}/u1", "{T}/xdg", "{T}/h", "u1/AppData/Local/drav"},
      {"USERPROFILE", true, true, std::nullopt, std::nullopt, "{T}/u1",
       std::nullopt, "{T}/h", "u1/AppData/Local/drav"},
      {"XDG_DATA_HOME when the Windows variables are missing", false, true,
       std::nullopt, std::nullopt, std::nullopt, "{T}/xdg", "{T}/h",
       "xdg/drav"},
      {"HOME when XDG_DATA_HOME is missing too", false, true, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "{T}/h",
       "h/.local/share/drav"},
  };
  for (const auto& c : cases) {
    if (!(kWindows ? c.on_windows : c.on_posix)) continue;
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string root = platform::path_to_utf8(tmp.path());
    // Puts the temporary directory in place of the first "{T}", which is three characters long.
    // With a root of /tmp/q, "{T}/lad" becomes "/tmp/q/lad"; nullopt and texts without the mark
    // pass through unchanged.
    auto fill = [&](const std::optional<std::string>& v) {
      if (!v) return v;
      std::string s = *v;
      if (auto at = s.find("{T}"); at != std::string::npos)
        s.replace(at, 3, root);
      // Wrapped explicitly because all returns of a lambda with a deduced return type must have
      // the same type.
      return std::optional<std::string>(s);
    };
    // All five variables are given in every case, so nothing from the environment of the test run
    // can decide the result.
    EnvGuard env({{"DRAV_HOME", fill(c.drav_home)},
                  {"LOCALAPPDATA", fill(c.local_app_data)},
                  {"USERPROFILE", fill(c.user_profile)},
                  {"XDG_DATA_HOME", fill(c.xdg)},
                  {"HOME", fill(c.home)}});
    fs::path home = home_dir();
    EXPECT_EQ(home, under(tmp.path(), c.expected));
    // home_dir also creates the directory, including missing parents as in the "deep/er/home"
    // case.
    EXPECT_TRUE(fs::is_directory(home));
  }
}

// An empty USERPROFILE counts as set, unlike an empty DRAV_HOME or LOCALAPPDATA, so the suffix is
// appended to nothing and the result is relative.
TEST(HomeDir, EmptyUserProfileGivesTheRelativeDefault) {
  TempDir tmp;
  fs::path old_cwd = fs::current_path();
  // The relative home is created below the current directory, so the test moves into its temporary
  // directory first.
  fs::current_path(tmp.path());
  {
    EnvGuard env({{"DRAV_HOME", std::nullopt},
                  {"LOCALAPPDATA", std::nullopt},
                  {"USERPROFILE", ""}});
    EXPECT_EQ(home_dir(), fs::path("AppData") / "Local" / "drav");
  }
  EXPECT_TRUE(fs::is_directory(tmp.path() / "AppData" / "Local" / "drav"));
  // Moves out before the temporary directory goes away; Windows does not remove a directory that
  // is some process's current one.
  fs::current_path(old_cwd);
}

TEST(HomeDir, WindowsStopsWithoutLocalAppDataOrUserProfile) {
  if (!kWindows) GTEST_SKIP() << "POSIX falls back to XDG_DATA_HOME or HOME";
  TempDir tmp;
  // HOME points to a usable directory to show that Windows does not fall back to it; the final
  // check confirms that nothing was created there.
  EnvGuard env({{"DRAV_HOME", std::nullopt},
                {"LOCALAPPDATA", std::nullopt},
                {"USERPROFILE", std::nullopt},
                {"HOME", platform::path_to_utf8(tmp.path())}});
  try {
    home_dir();
    ADD_FAILURE() << "home_dir() returned";
  } catch (const FatalStop& stop) {
    EXPECT_STREQ(stop.what(),
                 "LOCALAPPDATA or USERPROFILE must be set on Windows: "
                 "environment variable not found");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(HomeDir, NativeDefaultHome) {
  std::string why;
  if (kWindows) {
    EXPECT_EQ(native_default_home(&why), std::nullopt);
    EXPECT_EQ(why, "no native default home on Windows");
    return;
  }
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  };
  // XDG_DATA_HOME counts only when it is an absolute path: "relative" and "" both fall through to
  // HOME. An empty HOME is treated like a missing one, and then there is no default at all.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/drav"},
      {"relative", "/h", "/h/.local/share/drav"},
      {"", "/h", "/h/.local/share/drav"},
      {std::nullopt, "/h", "/h/.local/share/drav"},
      {"/x/data", std::nullopt, "/x/data/drav"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    // Emptied for each case so that a reason left by an earlier one cannot satisfy the check
    // below.
    why.clear();
    auto got = native_default_home(&why);
    std::string shown = "XDG_DATA_HOME=" + c.xdg.value_or("(unset)") +
                        " HOME=" + c.home.value_or("(unset)");
    if (c.expected) {
      // Must be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(platform::path_to_utf8(*got), *c.expected) << shown;
    } else {
      EXPECT_EQ(got, std::nullopt) << shown;
      EXPECT_EQ(why, "neither XDG_DATA_HOME nor HOME is set") << shown;
    }
  }
}

TEST(HomeDir, RegularFileAsHomeIsKeptAndStopsTheNestory) {
  TempDir tmp;
  fs::path file = tmp.path() / "plain";
  test::write_text(file, "x");
  EnvGuard env({{"DRAV_HOME", platform::path_to_utf8(file)}});
  EXPECT_EQ(home_dir(), file);
  try {
    nestory_dir();
    ADD_FAILURE() << "nestory_dir() returned";
  } catch (const FatalStop& stop) {
    // The stop names the directory it could not make.
    const std::string what = stop.what(),
                      start = "Failed to create nestory directory " +
                              display_path(file / "nestory") + ": ";
    EXPECT_EQ(what.rfind(start, 0), 0u) << what;
    EXPECT_GT(what.size(), start.size());
  }
  EXPECT_EQ(test::read_text(file), "x");
}

TEST(HomeLayout, DirectoriesAndPathBuilders) {
  ScopedHome home;
  fs::path nestory = nestory_dir();
  fs::path pulses = pulses_dir();
  EXPECT_EQ(nestory, home.path() / "nestory");
  EXPECT_EQ(pulses, home.path() / "pulses");
  EXPECT_TRUE(fs::is_directory(nestory));
  EXPECT_TRUE(fs::is_directory(pulses));

  fs::path perch = perch_dir("mid-iter");
  EXPECT_EQ(perch, nestory / "mid-iter");
  // nestory_dir and pulses_dir create their directories, but the functions that take an id only
  // build a path. Callers have to create the perch themselves.
  EXPECT_FALSE(fs::exists(perch)) << "the perch is not created";
  EXPECT_EQ(info_json_path("mid-iter"), perch / "info.json");
  EXPECT_EQ(ready_path("mid-iter"), perch / "ready");
  EXPECT_FALSE(fs::exists(perch));

  if (!kWindows) {
    for (const auto& dir : {nestory, pulses}) {
      // The mask keeps the nine permission bits and drops set-id and sticky bits; what is left
      // must be 0700, with no access for group or others.
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
                fs::perms::owner_all)
          << dir;
    }
  }
}

TEST(ListenerId, InvalidIdsAreRejectedBeforeAnythingIsCreated) {
  struct Case {
    std::string id;
    const char* why;  // a fragment of the error text
    bool windows_only;
  };
  const std::vector<Case> invalid = {
      {"", "empty", false},
      {".", "\".\"", false},
      {"..", "\"..\"", false},
      {std::string(129, 'a'), "longer than 128 bytes", false},
      {"a/b", "'/'", false},
      {"a\\b", "'\\'", false},
      {"c:x", "':'", false},
      {"a\"b", "'\"'", false},
      {std::string("a\0b", 3), "NUL", false},
      {"a\nb", "control character", false},
      {"\x1b[31m", "control character", false},
      {"del\x7f", "control character", false},
      {"\xff", "UTF-8 text", false},
      {"cut\xc3", "UTF-8 text", false},
      {"\xed\xa0\x80", "UTF-8 text", false},  // a surrogate
      {"\xc0\xaf", "UTF-8 text", false},       // an overlong "/"
      {"CON", "reserved device name", true},
      {"con.txt", "reserved device name", true},
      {"Nul", "reserved device name", true},
      {"COM1", "reserved device name", true},
      {"lpt9.log", "reserved device name", true},
      {"AUX.", "reserved device name", true},
      {"PRN ", "reserved device name", true},
      {"prn .x", "reserved device name", true},
      {"trailing.", "end with", true},
      {"trailing ", "end with", true},
      {"COM\u00b9", "reserved device name", true},
      {"com\u00b2.txt", "reserved device name", true},
      {"LPT\u00b3", "reserved device name", true},
      {"CONIN$", "reserved device name", true},
      {"conout$", "reserved device name", true},
      {"Clock$", "reserved device name", true},
      {"CONIN$.txt", "reserved device name", true},
      {"conout$ .log", "reserved device name", true},
      {"CLOCK$.", "reserved device name", true},
      {"a<b", "'<'", true},
      {"a>b", "'>'", true},
      {"a|b", "'|'", true},
      {"what?", "'?'", true},
      {"*", "'*'", true},
  };
  ScopedHome home;
  for (const auto& c : invalid) {
    SCOPED_TRACE("id " + shown(c.id));
    Status s = validate_listener_id(c.id);
    if (c.windows_only && !kWindows) {
      EXPECT_TRUE(s.ok()) << s.error().message;
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find(c.why), std::string::npos)
        << s.error().message;
    try {
      require_valid_listener_id(c.id);
      ADD_FAILURE() << "no stop";
    } catch (const FatalStop& stop) {
      EXPECT_EQ(std::string(stop.what()),
                "Invalid listener id: " + s.error().message);
    }
    EXPECT_THROW(perch_dir(c.id), FatalStop);
    EXPECT_THROW(info_json_path(c.id), FatalStop);
    EXPECT_THROW(ready_path(c.id), FatalStop);
  }
  EXPECT_TRUE(fs::is_empty(home.path())) << "an invalid id created something";
}

// Near misses that a looser check would refuse: 128 bytes is exactly the limit, COM0 and COM10 lie
// outside COM1 to COM9, superscript four is not among the digits that count, and CONIN or CLOCK
// lack the "$".
TEST(ListenerId, ValidIds) {
  const std::vector<std::string> valid = {"a",
                                          "mid-iter",
                                          std::string(128, 'x'),
                                          "h\xc3\xa9llo",
                                          "a.b",
                                          ".hidden",
                                          "CONX",
                                          "COM0",
                                          "COM10",
                                          "LPT",
                                          "console",
                                          "x.msg",
                                          "COM\u2074",
                                          "COM\u00b9\u00b9",
                                          "LPT\u00b9x",
                                          "CONIN",
                                          "CONIN$x",
                                          "CONOUT",
                                          "CLOCK",
                                          "xCLOCK$"};
  for (const auto& id : valid) {
    SCOPED_TRACE("id " + shown(id));
    Status s = validate_listener_id(id);
    EXPECT_TRUE(s.ok()) << s.error().message;
  }
}

TEST(WriteAtomically, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp.path() / "info.json";
  test::write_text(target, "old");
  ASSERT_TRUE(write_atomically(target, "new bytes").ok());
  EXPECT_EQ(test::read_text(target), "new bytes");
  EXPECT_FALSE(fs::exists(tmp.path() / "info.json.tmp"));
  // Counting the entries also catches a temporary left under some other name than the one checked
  // above.
  std::vector<fs::path> entries(fs::directory_iterator(tmp.path()), {});
  EXPECT_EQ(entries.size(), 1u);
}

TEST(WriteAtomically, ReportsTheFailedStep) {
  TempDir tmp;
  // The parent directory is missing, so the step that writes the temporary fails and no rename is
  // tried.
  Status missing_dir = write_atomically(tmp.path() / "no" / "info.json", "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message.rfind("Failed to write ", 0), 0u)
      << missing_dir.error().message;

  // No final component: the temporary is "epoch.tmp", and the rename onto a
  // directory fails and leaves it behind.
  fs::create_directories(tmp.path() / "sub");
  Status no_name = write_atomically(tmp.path() / "sub" / "", "y");
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().message.rfind("Failed to rename ", 0), 0u)
      << no_name.error().message;
  EXPECT_EQ(test::read_text(tmp.path() / "sub" / "epoch.tmp"), "y");
}

// Replaces args[0] with the bytes args[1]; prints the error.
ZELK_TEST_CHILD(replace_file) {
  // at() throws on a missing argument, where operator[] would be undefined.
  Status s = write_atomically(platform::path_from_utf8(args.at(0)), args.at(1));
  if (s) return 0;
  std::fputs(s.error().message.c_str(), stdout);
  // The parent test looks for exactly this exit code before it blames wine, and takes the reason
  // from the captured stdout.
  return 1;
}

// A process that only reads a file must never make another process's
// replacement of it fail (Windows: the reader grants delete sharing).
TEST(WriteAtomically, ReplacesAFileThatAnotherProcessHoldsOpen) {
  TempDir tmp;
  fs::path target = tmp.path() / "info.json";
  ASSERT_TRUE(write_file(target, "old").ok());
  std::string err;
  // The handle stays open while the child runs; closing it earlier would make the test pass
  // without testing anything.
  auto reader = platform::open_for_reading(target, &err);
  ASSERT_TRUE(reader) << err;

  platform::SpawnOptions options;
  options.stdout_file = tmp.path() / "child.out";
  auto child = test::spawn_child(
      "replace_file", {platform::path_to_utf8(target), "new"}, options);
  ASSERT_TRUE(child);
  auto status = child->wait_for(std::chrono::seconds(60));
  // Only a replacement that the child itself reported as failed is excused, and only under wine.
  // Any other result still reaches the check below.
  if (status == std::optional<int>(1) && test::under_wine()) {
    GTEST_SKIP() << "wine refuses to replace a file that another process holds "
                    "open, delete sharing or not: "
                 << test::read_text(options.stdout_file);
  }
  EXPECT_EQ(status, std::optional<int>(0))
      << test::read_text(options.stdout_file);

  // The open handle still reads the file it opened.
  auto held = reader->read_rest(&err);
  ASSERT_TRUE(held) << err;
  EXPECT_EQ(*held, "old");
  // Closed only after the old content was read through it. read_file then opens the name afresh
  // and has to get the replacement.
  reader.reset();
  auto now = read_file(target);
  ASSERT_TRUE(now.ok()) << now.error().message;
  EXPECT_EQ(*now, "new");
}

TEST(WriteAtomically, RenameFailureCarriesTheSystemsMessage) {
  TempDir tmp;
  // The target is a non-empty directory: no system replaces that.
  fs::create_directories(tmp.path() / "info.json" / "inside");
  Status s = write_atomically(tmp.path() / "info.json", "x");
  ASSERT_FALSE(s.ok());
  const std::string& text = s.error().message;
  EXPECT_EQ(text.rfind("Failed to rename ", 0), 0u) << text;
  // A generic I/O text here would mean that the actual cause of the failed rename was lost on the
  // way.
  EXPECT_EQ(text.find("Input/output error"), std::string::npos) << text;
  // "...: <system message>", and the message is not empty.
  auto colon = text.rfind(": ");
  ASSERT_NE(colon, std::string::npos) << text;
  // The two characters are the colon and the space, so at least one more must follow them.
  EXPECT_GT(text.size(), colon + 2) << text;
}

// Files and directories below a home longer than the classic Windows limit.
TEST(LongPaths, FileHelpersWorkBeyond260Characters) {
  TempDir tmp;
  fs::path dir = tmp.path();
  // Each round adds 30 letters and a separator, 31 bytes. A 40-byte root takes nine rounds and
  // ends at 319 bytes. The names stay short because the length of the whole path is what is
  // tested, not that of one component.
  for (char c = 'a'; platform::path_to_utf8(dir).size() < 300; ++c) {
    dir /= platform::path_from_utf8(std::string(30, c));
  }
  std::string err;
  ASSERT_TRUE(platform::create_private_directories(dir, &err)) << err;
  EXPECT_TRUE(path_exists(dir));
  fs::path file = dir / "info.json";
  EXPECT_FALSE(path_exists(file));
  ASSERT_TRUE(write_file(file, "first").ok());
  EXPECT_TRUE(path_exists(file));
  ASSERT_TRUE(write_atomically(file, "second").ok());
  auto text = read_file(file);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "second");
  EXPECT_FALSE(path_exists(dir / "info.json.tmp"));
  auto names = platform::list_directory(dir, &err);
  ASSERT_TRUE(names) << err;
  // list_directory gives bare names, not paths that start with the directory.
  EXPECT_EQ(*names, std::vector<fs::path>{fs::path("info.json")});
  EXPECT_TRUE(platform::remove_file(file, &err)) << err;
  EXPECT_FALSE(path_exists(file));
  // Undo the chain by hand: std::filesystem may stop at the limit.
  for (fs::path p = dir; p != tmp.path(); p = p.parent_path()) {
    // Goes from the deepest directory up, since a parent is empty only after its child is gone.
    ASSERT_TRUE(platform::remove_directory(p, &err)) << err;
  }
}

TEST(PathText, SeparatorsAndExtendedPrefix) {
  // Backslashes become slashes on POSIX too, where they are ordinary characters in a name. One
  // extended prefix is removed and no more: "//?///?/x" loses its first four characters and stays
  // "//?/x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\\b", "C:/a/b"},
      {"\\\\?\\C:\\work\\repo", "C:/work/repo"},
      {"\\\\?\\UNC\\srv\\share", "UNC/srv/share"},
      {"//?///?/x", "//?/x"},
      {"a/b/c", "a/b/c"},
      {"relative\\x.txt", "relative/x.txt"},
      {"", ""},
      {"h\xc3\xa9", "h\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("path " + shown(in));
    EXPECT_EQ(path_text(platform::path_from_utf8(in)), want);
  }
}

TEST(PathText, InvalidUnicodeBecomesReplacementCharacter) {
#ifdef _WIN32
  // 0xD800 is a high surrogate with no low one after it, which has no valid UTF-8 form.
  fs::path p(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'});
#else
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  fs::path p(
      std::string("a\xff"
                  "b"));
#endif
  // The three bytes are U+FFFD in UTF-8, one for the single bad unit, with both neighbours kept.
  EXPECT_EQ(path_text(p),
            "a\xef\xbf\xbd"
            "b");
}

// Splits "{nanos}-{pid}" after checking its shape.
std::pair<std::string, std::string> split_session_id(const std::string& id) {
  auto dash = id.find('-');
  EXPECT_NE(dash, std::string::npos) << id;
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so the
  // missing dash needs its own exit before substr.
  if (dash == std::string::npos) return {};
  std::string nanos = id.substr(0, dash), pid = id.substr(dash + 1);
  // Needed because the digit check on the next line also passes for an empty text.
  EXPECT_FALSE(nanos.empty()) << id;
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << id;
  return {nanos, pid};
}

// Compares decimal texts by value without converting them, so their length cannot overflow. It
// relies on there being no leading zeros: "99" is less than "100" by length, and equal lengths
// compare digit by digit.
bool decimal_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

TEST(NewSessionId, NanosecondsAndProcessId) {
  // The clock is read on both sides of the call, so the id's seconds must lie within the two
  // readings even if a second passes.
  std::int64_t before = now_secs();
  auto [nanos, pid] = split_session_id(new_session_id());
  std::int64_t after = now_secs();
  EXPECT_EQ(pid, std::to_string(platform::current_pid()));
  ASSERT_GT(nanos.size(), 9u);
  // Dropping the last nine digits divides by a billion: 1700000000123456789 gives 1700000000. The
  // check above makes sure that at least one digit is left.
  std::int64_t secs = std::stoll(nanos.substr(0, nanos.size() - 9));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);

  std::string later;
  // A coarse clock may give the same value twice in a row, so ids are drawn until one differs, for
  // two seconds at most.
  ASSERT_TRUE(test::wait_until(
      [&] {
        later = split_session_id(new_session_id()).first;
        return later != nanos;
      },
      std::chrono::seconds(2)));
  EXPECT_TRUE(decimal_less(nanos, later)) << nanos << " then " << later;
}

}  // namespace
}  // namespace zelk
