/*
 * Checks how a project's names and branch are found through git, and how they are merged into the
 * project_history list of a session's info.json. Git is tested in two ways: with the real program
 * where it is installed, and with a copy of this test binary named git, which gives chosen output,
 * fails or hangs on demand. The copy is steered through STANDIN_GIT_ environment variables that
 * the child inherits, and it logs its arguments for the test to read back. The history tests need
 * no git; they call the update directly in a temporary home and compare the resulting JSON text or
 * members.
 */
#include "common/project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nestory.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_text;
using test::ScopedEnv;
using test::ScopedHome;
using test::TempDir;
using test::write_text;

constexpr char kPathSeparator = test::kWindows ? ';' : ':';
// For runs that must finish: a copy of this test binary may take seconds to
// start under an emulator on a busy machine.
constexpr std::chrono::milliseconds kPatient{60000};

// ---- The stand-in git ------------------------------------------------------
//
// A copy of this test binary named git(.exe), put first on PATH. Started
// under that name it never reaches the tests: it records its arguments,
// prints what it is told and ends with the status it is told, or hangs.
// Settings come from the environment, which git runs inherit.

std::vector<std::string> own_args() {
  // The arguments are needed during static initialisation, before main has received argc and argv.
  // Windows supplies them through init_process; elsewhere they are read from /proc, where each
  // argument ends with a NUL byte, so empty arguments survive too.
  if (test::kWindows) return platform::init_process(0, nullptr);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Turns each pair of digits into one byte, so "6d61" becomes "ma". A single digit left at the end
// is ignored, and an empty string gives empty output.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The output travels in an environment variable, and hex lets it hold line ends and bytes that are
// not valid UTF-8.
std::string to_hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: byte 0xFF must give the indexes 15 and 15, whereas a signed char
  // would make the shifted index negative.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Acts in a fixed order: log, then hang, then output and status. A run that is later killed has
// therefore already been logged. args must hold at least the program name, which the caller
// checks.
[[noreturn]] void run_as_standin_git(const std::vector<std::string>& args) {
  if (auto log = platform::get_env("STANDIN_GIT_LOG")) {
    // Leaves out the program name and writes the rest as one JSON array on one line, so spaces,
    // quotes and empty arguments can be read back exactly by runs().
    ordered_json line(std::vector<std::string>(args.begin() + 1, args.end()));
    std::ofstream(platform::path_from_utf8(*log),
                  std::ios::app | std::ios::binary)
        << line.dump() << "\n";
  }
  if (auto pid_file = platform::get_env("STANDIN_GIT_HANG")) {
    // The pid is written before the sleep, so the test can find this process after the time limit
    // has cut it short. The sleep is finite, so a copy that is not killed still ends by itself,
    // with status 99.
    write_text(platform::path_from_utf8(*pid_file),
               std::to_string(platform::current_pid()));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    platform::exit_process(99);
  }
  std::string out =
      from_hex(platform::get_env("STANDIN_GIT_OUT_HEX").value_or(""));
  std::fwrite(out.data(), 1, out.size(), stdout);
  platform::exit_process(
      std::stoi(platform::get_env("STANDIN_GIT_STATUS").value_or("0")));
}

// The initialiser runs before main, so a copy started as git exits here without starting the test
// framework. In a normal run the name differs and the constant is simply false.
[[maybe_unused]] const bool kIsStandinGit = [] {
  auto args = own_args();
  // The stem drops the extension, so both "git" and "git.exe" match.
  if (!args.empty() && platform::path_from_utf8(args[0]).stem() == "git")
    run_as_standin_git(args);
  return false;
}();

// The process's working directory for one scope.
class ScopedCwd {
 public:
  // Declare it after the TempDir it points into: locals are destroyed in reverse order, so the
  // process leaves the directory before that is removed.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;  // the old directory may be gone in a failed test
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test process.
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

std::string utf8(const fs::path& p) { return platform::path_to_utf8(p); }

// The stand-in git first on PATH for one scope.
class StandinGit {
 public:
  // The members are initialised in the order they are declared: dir_, then bin_ inside it, then
  // PATH built from bin_. The old PATH stays behind the new entry, so other programs are still
  // found.
  StandinGit()
      : bin_(dir_.path() / "bin"),
        path_("PATH", utf8(bin_) + kPathSeparator +
                          platform::get_env("PATH").value_or("")),
        log_("STANDIN_GIT_LOG", utf8(dir_.path() / "git.log")) {}

  // Installs the copy; false (with a test failure) when that fails.
  bool install() {
    std::error_code ec;
    fs::create_directories(bin_, ec);
    // The running binary is the source of the copy, so no separate helper program has to be built
    // or found.
    auto self = platform::current_exe_path();
    if (ec || !self) {
      ADD_FAILURE() << "cannot prepare " << bin_;
      return false;
    }
    fs::copy_file(*self, bin_ / (test::kWindows ? "git.exe" : "git"), ec);
    if (ec) ADD_FAILURE() << "cannot copy " << *self << ": " << ec.message();
    return !ec;
  }
  // Argument lists of every run so far, oldest first.
  std::vector<std::vector<std::string>> runs() const {
    // Reads back the log that run_as_standin_git appends to. If git has not run there is no log
    // file, the loop reads nothing and the list is empty.
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_.path() / "git.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line))
      out.push_back(ordered_json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  fs::path dir() const { return dir_.path(); }

 private:
  // Keep this member first: it is destroyed last, after PATH and the log variable have been
  // restored.
  TempDir dir_;
  fs::path bin_;
  ScopedEnv path_;
  ScopedEnv log_;
};

// ---- Real git ----------------------------------------------------------------

bool have_real_git() {
  // Needs a successful exit as well as the expected text, so some other program named git does not
  // count as present.
  std::string err;
  auto run =
      platform::run_tool("git", {"--version"}, std::chrono::seconds(20), &err);
  return run && run->status == 0 && run->out.starts_with("git version");
}

// Runs real git in dir (no shell), failing the test when it fails.
void git(const fs::path& dir, std::vector<std::string> args) {
  // The identity is given on the command line because a commit needs one and the machine may have
  // none configured. Six arguments are put in front, so the caller's first one, the subcommand, is
  // args[6] in the failure text; args must not be empty.
  args.insert(args.begin(), {"-C", utf8(dir), "-c", "user.name=t", "-c",
                             "user.email=t@example.invalid"});
  std::string err;
  auto run = platform::run_tool("git", args, std::chrono::seconds(20), &err);
  // ASSERT in a helper returns from the helper alone, so the calling test carries on after a
  // failed git command.
  ASSERT_TRUE(run && run->status == 0) << "git " << args[6] << ": " << err;
}

class RealGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_real_git())
      GTEST_SKIP() << "no git" << (test::kWindows ? ".exe" : "")
                   << " on the search path";
  }
  // A repository at work/<name> on branch "main".
  fs::path make_repo(const std::string& name) {
    // The name may contain a slash, as in "case0/tool", since missing parents are created too. The
    // branch is named explicitly because git's default depends on its version and configuration.
    fs::path repo = work_.path() / platform::path_from_utf8(name);
    fs::create_directories(repo / "sub");
    git(repo, {"init", "-q", "-b", "main"});
    return repo;
  }
  TempDir work_;
};

// ---- project_name_from_url ----------------------------------------------------

TEST(ProjectNameFromUrl, Table) {
  // The name is what follows the last slash or colon, less one ".git" at the end: "tool.git.git"
  // gives "tool.git", while ".gi" is left alone. If nothing remains, as with "team/.git" or a
  // trailing slash, there is no name.
  struct Case {
    const char* url;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"https://example.invalid/team/tool.git", "tool"},
      {"git@example.invalid:team/tool.git", "tool"},
      {"example.invalid:tool", "tool"},
      {"ssh://git@example.invalid:22/team/tool", "tool"},
      {"file:///srv/repos/x.y.git", "x.y"},
      {"tool", "tool"},
      {"tool.git.git", "tool.git"},
      {"team/tool.gi", "tool.gi"},
      {"https://example.invalid/team/tool/", std::nullopt},
      {"example.invalid:team/", std::nullopt},
      {"example.invalid:", std::nullopt},
      {"team/.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_name_from_url(c.url), c.name) << "url: " << c.url;
  }
}

// ---- git_root_name -------------------------------------------------------------

TEST(GitRootName, NearestDirectoryHoldingGit) {
  // The search goes upwards and stops at the first directory holding .git, whether that is a
  // directory or a file. From outer/a/inner/b/c it stops at inner; from outer/a it passes over
  // inner, which lies below, and reaches outer.
  TempDir t;
  fs::path outer = t.path() / "outer";
  fs::path inner = outer / "a" / "inner";
  fs::create_directories(outer / ".git");
  fs::create_directories(inner / "b" / "c");
  write_text(inner / ".git", "gitdir: elsewhere\n");  // a worktree's file
  EXPECT_EQ(git_root_name(inner / "b" / "c"), "inner");
  EXPECT_EQ(git_root_name(inner), "inner");
  EXPECT_EQ(git_root_name(outer / "a"), "outer");
  EXPECT_EQ(git_root_name(outer), "outer");

  // Expects no .git in the directories above the temporary one either, since the search would find
  // it.
  fs::path plain = t.path() / "plain" / "dir";
  fs::create_directories(plain);
  EXPECT_EQ(git_root_name(plain), std::nullopt);
}

// ---- Names and branch with real git ----------------------------------------------

TEST_F(RealGit, RepositoryAndOriginNames) {
  // The directory name comes first and the origin's name is added only if it differs, so an origin
  // ending in tool.git still gives the single name "tool".
  struct Case {
    std::optional<std::string> origin;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"https://example.invalid/team/tool.git", {"tool"}},
      {"git@example.invalid:team/other.git", {"tool", "other"}},
      {"https://example.invalid/team/", {"tool"}},  // no name in the URL
      {std::nullopt, {"tool"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The numbered parent lets each repository be called "tool" without the cases sharing one.
    fs::path repo = make_repo("case" + std::to_string(n++) + "/tool");
    if (c.origin) git(repo, {"remote", "add", "origin", *c.origin});
    // Starting in sub shows that the name comes from the repository's root and not from the
    // working directory.
    ScopedCwd cwd(repo / "sub");
    EXPECT_EQ(current_project_names(), c.names)
        << "origin: " << c.origin.value_or("(none)");
  }
}

TEST_F(RealGit, BranchNamesAndDetachedHead) {
  // Spaces, an apostrophe and non-ASCII letters in the path reach git intact.
  fs::path repo = make_repo("t\xC3\xB6\xC3\xB6l d\xC3\xAFr's");
  // There is no commit yet; the branch is still known because HEAD already refers to it by name.
  EXPECT_EQ(git_branch(repo / "sub"), "main");

  git(repo, {"checkout", "-q", "-b", "feature/\xC3\xBCn\xC3\xAF"});
  EXPECT_EQ(git_branch(repo), "feature/\xC3\xBCn\xC3\xAF");

  // HEAD can be detached only at a commit, so an empty one is made first.
  git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git_branch(repo), "");

  fs::path outside = work_.path() / "outside";
  fs::create_directories(outside);
  EXPECT_EQ(git_branch(outside), "");
}

// Covers the whole path with real git: names and branch are looked up from the working directory
// and then stored in the record. Both entries carry the same branch, as it belongs to the
// repository and not to a name.
TEST_F(RealGit, RecordsTheRepositoryInTheSessionRecord) {
  ScopedHome home;
  fs::path repo = make_repo("tool");
  git(repo, {"remote", "add", "origin", "git@example.invalid:team/other.git"});
  fs::create_directories(perch_dir("r1"));
  write_text(info_json_path("r1"), R"({"zelk_id":"r1","pid":1})");
  ScopedCwd cwd(repo / "sub");

  ASSERT_TRUE(record_project_identity("r1"));
  auto record = ordered_json::parse(read_text(info_json_path("r1")));
  const auto& history = record.at("project_history");
  ASSERT_EQ(history.size(), 2u) << record.dump();
  EXPECT_EQ(history[0].at("name"), "tool");
  EXPECT_EQ(history[1].at("name"), "other");
  for (const auto& entry : history) EXPECT_EQ(entry.at("branch"), "main");
}

// ---- git runs through the stand-in ----------------------------------------------

struct BranchCase {
  std::string dir;
  std::string out;
  int status;
  std::string branch;
};

// The directories hold what is easily lost when a command line is quoted and split again: spaces,
// quotes, backslashes at the end or before a quote, and an empty argument. Output is trimmed, so "
// feature/x \r\n" gives "feature/x". A status other than 0 or bytes that are not UTF-8 give an
// empty branch, even when text was printed.
TEST(GitRuns, ArgumentsReachGitIntactAndOutputIsChecked) {
  StandinGit standin;
  ASSERT_TRUE(standin.install());
  std::vector<BranchCase> cases = {
      {"plain", "main\n", 0, "main"},
      {"with space", "  feature/x \r\n", 0, "feature/x"},
      {"quote\"d \"\"", "b", 0, "b"},
      {"trailing\\\\", "b", 0, "b"},
      {"back\\\" slash\\", "b", 0, "b"},
      {"\xC3\xBCn\xC3\xAF \xE2\x98\x83", "\xC3\xA9t\xC3\xA9\n", 0,
       "\xC3\xA9t\xC3\xA9"},
      {"", "main", 0, "main"},
      {"failing", "main\n", 1, ""},
      {"detached", "", 128, ""},
      {"not-utf8", "ma\xFFin\n", 0, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv out("STANDIN_GIT_OUT_HEX", to_hex(c.out));
    ScopedEnv status("STANDIN_GIT_STATUS", std::to_string(c.status));
    EXPECT_EQ(git_branch(platform::path_from_utf8(c.dir), kPatient), c.branch)
        << "dir: " << test::printable(c.dir);
  }
  auto runs = standin.runs();
  // One run per case is required, which also keeps the index into runs within range in the loop
  // below.
  ASSERT_EQ(runs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> expected{"-C",      cases[i].dir, "symbolic-ref",
                                      "--short", "-q",         "HEAD"};
    EXPECT_EQ(runs[i], expected) << "dir: " << test::printable(cases[i].dir);
  }
}

// The same checks for the origin's URL. Here a failure is nullopt rather than an empty string, and
// so is output that is blank after trimming or a URL without a last part.
TEST(GitRuns, RemoteNameComesFromTheOriginUrl) {
  StandinGit standin;
  ASSERT_TRUE(standin.install());
  struct Case {
    std::string out;
    int status;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {" https://example.invalid/team/tool.git\n", 0, "tool"},
      {"git@example.invalid:other\n", 0, "other"},
      {"https://example.invalid/team/\n", 0, std::nullopt},
      {"\n", 0, std::nullopt},
      {"", 2, std::nullopt},  // no origin
      {"https://example.invalid/t\xFF.git\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv out("STANDIN_GIT_OUT_HEX", to_hex(c.out));
    ScopedEnv status("STANDIN_GIT_STATUS", std::to_string(c.status));
    EXPECT_EQ(git_remote_project_name(standin.dir(), kPatient), c.name)
        << "output: " << test::printable(c.out);
  }
  for (const auto& run : standin.runs()) {
    EXPECT_EQ(run, (std::vector<std::string>{"-C", utf8(standin.dir()),
                                             "remote", "get-url", "origin"}));
  }
}

TEST(GitRuns, OutsideAnyRepositoryTheNameNeedsNoGit) {
  StandinGit standin;
  ASSERT_TRUE(standin.install());
  TempDir t;
  fs::path dir = t.path() / platform::path_from_utf8("pl\xC3\xA4in dir");
  fs::create_directories(dir);
  ScopedCwd cwd(dir);
  EXPECT_EQ(current_project_names(),
            std::vector<std::string>{"pl\xC3\xA4in dir"});
  // An empty log shows that git was not started at all, not merely that its answer was ignored.
  EXPECT_TRUE(standin.runs().empty());
}

TEST(GitRuns, InsideARepositoryTheOriginIsAsked) {
  StandinGit standin;
  ASSERT_TRUE(standin.install());
  TempDir t;
  fs::path repo = t.path() / "tool";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "sub");
  ScopedEnv out("STANDIN_GIT_OUT_HEX",
                to_hex("git@example.invalid:team/other.git\n"));
  ScopedCwd cwd(repo / "sub");
  EXPECT_EQ(current_project_names(kPatient),
            (std::vector<std::string>{"tool", "other"}));
  // Finding both names takes one git run, the one for the origin; the root's name comes from the
  // file system.
  EXPECT_EQ(standin.runs().size(), 1u);
}

// A git that never ends is killed at the time limit and counts as failed.
void expect_hang_is_cut_short(
    const std::function<bool(const fs::path&)>& run_failed) {
  // run_failed makes one call with the default time limit and returns whether the result was the
  // failure value. kPatient is not used here, because the limit itself is being measured.
  StandinGit standin;
  ASSERT_TRUE(standin.install());
  fs::path pid_file = standin.dir() / "hung.pid";
  ScopedEnv hang("STANDIN_GIT_HANG", utf8(pid_file));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_failed(standin.dir()));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call waited for the limit and did not fail for another reason.
  // The five seconds above it leave time for the kill on a slow machine.
  EXPECT_GE(took, kGitTimeLimit);
  EXPECT_LT(took, kGitTimeLimit + std::chrono::seconds(5));

  // The stand-in did start (it wrote its pid) and is gone now.
  std::string pid_text = read_text(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the stand-in git never ran";
  auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
  // Polls for a while, since the process may still be listed for a moment after it has been
  // killed.
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(pid); },
                               std::chrono::seconds(5)))
      << "the hung git " << pid << " still runs";
}

TEST(GitRuns, HungBranchRunIsKilledAtTheTimeLimit) {
  expect_hang_is_cut_short(
      [](const fs::path& dir) { return git_branch(dir).empty(); });
}

TEST(GitRuns, HungRemoteRunIsKilledAtTheTimeLimit) {
  expect_hang_is_cut_short([](const fs::path& dir) {
    return !git_remote_project_name(dir).has_value();
  });
}

// ---- History update ---------------------------------------------------------------

const std::regex kUtcText(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// Gives each test an empty temporary home and a directory for the session kId. info.json itself is
// not created, so each test writes the starting text it needs.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(perch_dir(kId)); }
  fs::path info() const { return info_json_path(kId); }
  void write_info(const std::string& text) { write_text(info(), text); }
  ordered_json read_info() const {
    return ordered_json::parse(read_text(info()));
  }

  // Runs body until utc_timestamp_text reads the same before and after it
  // (at most a few tries), so that every update inside saw the same "now".
  // Checks belong after this returns true: a try that crossed a second
  // proves nothing.
  bool within_one_second(
      const std::function<void(const std::string& now)>& body) {
    // Each try starts from saved_ again, so what a discarded try wrote does not affect the next.
    // If the clock reads 12:00:01 before the body and 12:00:02 after it, the try is repeated; five
    // such tries in a row return false.
    for (int attempt = 0; attempt < 5; ++attempt) {
      write_info(saved_);
      std::string now = utc_timestamp_text();
      body(now);
      if (now == utc_timestamp_text()) return true;
    }
    return false;
  }

  static constexpr const char* kId = "h1";
  ScopedHome home_;
  std::string saved_;
};

TEST_F(HistoryTest, AppendedLastWithOtherMembersUntouched) {
  const std::string original =
      R"({"zelk_id":"h1","note":"caf\u00e9 / x","nested":{"b":1,"a":[true,null]},"pid":"BUSY"})";
  write_info(original);
  ASSERT_TRUE(update_project_history(kId, {"tool", "other"}, "main"));

  std::string text = read_text(info());
  auto record = ordered_json::parse(text);
  const auto& history = record.at("project_history");
  ASSERT_EQ(history.size(), 2u);
  // The time is taken from the first entry and used for all four timestamps in the expected text,
  // so both entries must have been stamped with the same one.
  std::string now = history[0].at("first_seen");
  EXPECT_TRUE(std::regex_match(now, kUtcText)) << now;

  // Compact, UTF-8 written as is, members in their places.
  std::string expected_history;
  for (const char* name : {"tool", "other"}) {
    if (!expected_history.empty()) expected_history += ",";
    expected_history += std::string(R"({"name":")") + name +
                        R"(","branch":"main","first_seen":")" + now +
                        R"(","last_seen":")" + now + R"("})";
  }
  EXPECT_EQ(text,
            "{\"zelk_id\":\"h1\",\"note\":\"caf\xC3\xA9 / x\","
            "\"nested\":{\"b\":1,\"a\":[true,null]},\"pid\":\"BUSY\","
            "\"project_history\":[" +
                expected_history + "]}");
}

// An update of a known name changes last_seen and the branch but leaves first_seen, unknown
// members and member order alone. An empty branch is stored as an empty string rather than left
// out.
TEST_F(HistoryTest, ExistingHistoryKeepsItsPlaceAndExtras) {
  write_info(R"({"zelk_id":"h1","project_history":[)"
             R"({"last_seen":"2001-01-01T00:00:00Z","name":"tool","extra":7,)"
             R"("first_seen":"2000-01-01T00:00:00Z"},"x"],"after":1})");
  ASSERT_TRUE(update_project_history(kId, {"tool"}, ""));
  auto record = read_info();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"zelk_id", "project_history", "after"}));

  const auto& tool = record["project_history"][0];
  std::vector<std::string> tool_keys;
  for (auto it = tool.begin(); it != tool.end(); ++it)
    tool_keys.push_back(it.key());
  // Replaced in place; the missing branch appended.
  EXPECT_EQ(tool_keys, (std::vector<std::string>{"last_seen", "name", "extra",
                                                 "first_seen", "branch"}));
  EXPECT_EQ(tool["first_seen"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(tool["extra"], 7);
  EXPECT_EQ(tool["branch"], "");
  EXPECT_NE(tool["last_seen"], "2001-01-01T00:00:00Z");
  EXPECT_TRUE(std::regex_match(tool["last_seen"].get<std::string>(), kUtcText));
}

// Six entries become five. The string "tool" joins the object of that name, which keeps first_seen
// "f" and gets branch "dev" and a new last_seen; the two "old" strings become one object with an
// empty branch. The 5 and the object whose name is a number are kept as they are, and "new" goes
// last.
TEST_F(HistoryTest, LegacyStringsAreMigrated) {
  write_info(R"({"zelk_id":"h1","project_history":["tool",)"
             R"({"name":"tool","branch":"b","first_seen":"f","last_seen":"l"},)"
             R"("old",5,{"name":3},"old"]})");
  ASSERT_TRUE(update_project_history(kId, {"tool", "new"}, "dev"));
  const auto history = read_info().at("project_history");
  ASSERT_EQ(history.size(), 5u) << history.dump();
  // The "old" entry is made during this update, so its first_seen gives the time that the other
  // new stamps must equal.
  std::string now = history[1].at("first_seen");
  ASSERT_TRUE(std::regex_match(now, kUtcText)) << now;

  auto entry = [](const std::string& name, const std::string& branch,
                  const std::string& first, const std::string& last) {
    // ordered_json also compares the order of members, so these are added in the order in which
    // the update writes them.
    ordered_json e;
    e["name"] = name;
    e["branch"] = branch;
    e["first_seen"] = first;
    e["last_seen"] = last;
    return e;
  };
  EXPECT_EQ(history[0], entry("tool", "dev", "f", now));
  EXPECT_EQ(history[1], entry("old", "", now, now));
  EXPECT_EQ(history[2], 5);
  EXPECT_EQ(history[3], ordered_json::parse(R"({"name":3})"));
  EXPECT_EQ(history[4], entry("new", "dev", now, now));
}

TEST_F(HistoryTest, RepeatedUpdateWritesNothing) {
  saved_ = R"({"zelk_id":"h1"})";
  // Both flags start with the opposite of the expected value, so they cannot pass unless the calls
  // have set them.
  bool first = false, second = true;
  std::string after_first, after_second;
  std::optional<platform::FileState> state_first, state_second;
  // Both updates must fall within the same second: in a later one last_seen would change and the
  // second update would rightly write the file.
  ASSERT_TRUE(within_one_second([&](const std::string&) {
    first = update_project_history(kId, {"tool", "other"}, "main");
    after_first = read_text(info());
    state_first = platform::file_state(info());
    second = update_project_history(kId, {"tool", "other"}, "main");
    after_second = read_text(info());
    state_second = platform::file_state(info());
  }));
  EXPECT_TRUE(first);
  EXPECT_NE(after_first, saved_);
  EXPECT_FALSE(second);
  EXPECT_EQ(after_second, after_first);
  EXPECT_EQ(state_second, state_first);  // not even rewritten with equal bytes
}

// The stored entry has the right values, with last_seen equal to now, but in another order than
// the update writes for a new entry. That must not count as a change, so the text stays the same
// byte for byte.
TEST_F(HistoryTest, MemberOrderAloneIsNoChange) {
  bool updated = true;
  std::string before, after;
  ASSERT_TRUE(within_one_second([&](const std::string& now) {
    before =
        R"({"zelk_id":"h1","project_history":[{"branch":"main","last_seen":")" +
        now + R"(","first_seen":"f","name":"tool"}]})";
    // Replaces the empty text that within_one_second has just written from saved_; the entry needs
    // the value of now, so it cannot be prepared earlier.
    write_info(before);
    updated = update_project_history(kId, {"tool"}, "main");
    after = read_text(info());
  }));
  EXPECT_FALSE(updated);
  EXPECT_EQ(after, before);
}

// Covers an empty list of names, valid JSON that is not an object, cut-off JSON and a missing
// file. In each case the update returns false and leaves things as they were.
TEST_F(HistoryTest, NothingWrittenWithoutNamesOrAReadableObject) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no info.json
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"zelk_id":"h1"})", {}},  {R"(["tool"])", {"tool"}},
      {R"({"zelk_id":)", {"tool"}}, {R"("text")", {"tool"}},
      {std::nullopt, {"tool"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous case's file, so the last case really starts without one. With the error
    // code, removing a file that does not exist is no failure.
    fs::remove(info(), ec);
    if (c.file) write_info(*c.file);
    EXPECT_FALSE(update_project_history(kId, c.names, "main"))
        << c.file.value_or("(missing)");
    if (c.file) {
      EXPECT_EQ(read_text(info()), *c.file);
    } else {
      // A missing record must not be created by the update.
      EXPECT_FALSE(fs::exists(info()));
    }
  }
}

}  // namespace
}  // namespace zelk
