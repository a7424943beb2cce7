// The home is taken exactly as DRAV_HOME gives it. These start the real
// listener, and the commands that only read, in homes written in the less
// common forms: beyond 260 characters, with the extended-length prefix,
// rooted without a drive and with forward slashes (Windows). Messages show
// the home as given, in the platform's separators.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // wine on a loaded machine is slow

// Removes a tree that may be too deep for std::filesystem on Windows.
void remove_tree(const fs::path& path) {
  std::string err;
  if (platform::remove_file(path, &err)) return;
  if (auto names = platform::list_directory(path, &err)) {
    for (const auto& name : *names) remove_tree(path / name);
  }
  (void)platform::remove_directory(path, &err);
}

// dir joined with components of 40 characters until the text is at least
// `length` characters long.
fs::path deep_path(const fs::path& dir, std::size_t length) {
  fs::path p = dir;
  for (char c = 'a'; platform::path_to_utf8(p).size() < length; ++c) {
    p /= platform::path_from_utf8(std::string(39, c) + "_");
  }
  return p;
}

struct HomeForm {
  const char* name;
  bool windows_only;
  // The DRAV_HOME text for a home below dir.
  std::string (*home)(const fs::path& dir);
};

const HomeForm kForms[] = {
    {"long", false,
     [](const fs::path& dir) {
       return platform::path_to_utf8(deep_path(dir / "long", 300));
     }},
    {"extended_length", true,
     [](const fs::path& dir) {
       return "\\\\?\\" + platform::path_to_utf8(fs::absolute(dir / "ext"));
     }},
    {"extended_length_and_long", true,
     [](const fs::path& dir) {
       return "\\\\?\\" + platform::path_to_utf8(
                              deep_path(fs::absolute(dir / "extlong"), 300));
     }},
    {"rooted_without_drive", true,
     [](const fs::path& dir) {
       fs::path abs = fs::absolute(dir / "rooted");
       return platform::path_to_utf8(abs.root_directory() /
                                     abs.relative_path());
     }},
    {"forward_slashes", true,
     [](const fs::path& dir) {
       return platform::path_to_utf8(
           fs::absolute(dir / "fwd").generic_wstring());
     }},
};

// The home as messages show it: as given, with the platform's separators.
std::string shown_home(const std::string& home) {
  std::string shown = home;
  if (kWindows) std::replace(shown.begin(), shown.end(), '/', '\\');
  return shown;
}

void PrintTo(const HomeForm& form, std::ostream* os) { *os << form.name; }

class HomeForms : public ::testing::TestWithParam<HomeForm> {
 protected:
  ~HomeForms() override { remove_tree(dir_.path()); }

  platform::SpawnOptions env(const std::string& home) const {
    platform::SpawnOptions o;
    o.set_env = {{"DRAV_HOME", home}};
    o.unset_env = {"ZELK_HANDOFF_CHILD", "ZELK_UNDER_WRAPPER", "DRAV_TRACE",
                   "ZELK_SESSION_ID"};
    o.cwd = dir_.path();  // a rooted home resolves on this drive
    return o;
  }

  // agents, inbox, pulses and status, with h1's listener running or not:
  // h1 has the alarm "later" and an empty spool, h2 (never run) one
  // spooled message "parked".
  void expect_reading_commands_work(const std::string& home, bool running) {
    const auto options = env(home);
    auto run = [&](const std::vector<std::string>& args) {
      return run_zelk(dir_.path(), args, options);
    };
    auto r = run({"agents"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (running) {
      EXPECT_TRUE(contains(r.out, "h1\t127.0.0.1:")) << r.out << r.err;
      EXPECT_TRUE(contains(r.out, "\talive\t")) << r.out << r.err;
    } else {
      EXPECT_EQ(r.out, "") << r.err;
      EXPECT_TRUE(contains(r.err, "no listener is registered under " +
                                      shown_home(home) + "\n"))
          << r.err;
    }
    r = run({"inbox", "h2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "parked")) << r.out << r.err;
    r = run({"pulses", "h1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\tlater\n")) << r.out << r.err;
    r = run({"status", "h1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "pending messages: 0\n")) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "alarms: 1, next at ")) << r.out << r.err;
    r = run({"status", "h2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "pending messages: 1\n")) << r.out << r.err;
    r = run({"status", "nobody"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "no listener has run as nobody under " +
                                    shown_home(home) + "\n"))
        << r.err;
  }

  TempDir dir_;
};

TEST_P(HomeForms, ListenerRunsFiresAlarmsReceivesAndStops) {
  const HomeForm& form = GetParam();
  if (form.windows_only && !kWindows) GTEST_SKIP() << "a Windows path form";
  const std::string home = form.home(dir_.path());
  SCOPED_TRACE("DRAV_HOME=" + home);
  const auto options = env(home);

  // Queued before the listener starts: its start-up drain, which locks a
  // file deep in the home, hands it out.
  auto r = run_zelk(dir_.path(), {"send", "h1", "--from", "early", "queued"},
                    options);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_zelk(dir_.path(), {"pulse", "h1", "--in", "1", "wake"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_zelk(dir_.path(), {"pulse", "h1", "--in", "3600", "later"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_zelk(dir_.path(), {"send", "h2", "--from", "early", "parked"},
               options);
  ASSERT_EQ(r.status, 0) << r.err;
  ZelkProcess listener(dir_.path(), {"poll", "h1", "--poll-ms", "100"},
                       options);
  ASSERT_TRUE(listener.wait_for_stdout(
      "<EVENT type=\"msg\" from=\"early\">queued</EVENT>\n", kLimit))
      << "stderr: " << listener.err();
  ASSERT_TRUE(listener.wait_for_stdout(">wake</EVENT>\n", kLimit))
      << "stderr: " << listener.err();

  r = run_zelk(dir_.path(), {"send", "h1", "--from", "peer", "hello"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "delivered to h1 directly")) << r.err;
  EXPECT_TRUE(listener.wait_for_stdout(
      "<EVENT type=\"msg\" from=\"peer\">hello</EVENT>\n", kLimit))
      << listener.err();
  expect_reading_commands_work(home, /*running=*/true);

  r = run_zelk(dir_.path(), {"stop", "h1"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listener.wait(kLimit), 0);
  const std::string err = listener.err();
  EXPECT_TRUE(contains(err, "READY:h1")) << err;
  EXPECT_TRUE(contains(err, "TERMINATED:h1")) << err;
  EXPECT_FALSE(contains(err, "Failed")) << err;
  EXPECT_FALSE(contains(err, "ERROR")) << err;
  expect_reading_commands_work(home, /*running=*/false);
}

INSTANTIATE_TEST_SUITE_P(Forms, HomeForms, ::testing::ValuesIn(kForms),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelk::test
