// Black-box test of the command line a hand-off child is started with: a
// running zelk finds a copy of this test binary installed as zelk, which
// stands in for an installed listener and writes down its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/nestory.h"
#include "common/registry.h"
#include "common/successor.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // generous: wine starts processes slowly
constexpr const char* kRecordFile = "recorded-arguments.txt";

// The stand-in: one argument a line, in its working directory (the
// listener's, which the child shares).
ZELK_TEST_CHILD(record_arguments) {
  std::string lines;
  for (const auto& a : args) lines += a + "\n";
  write_text(kRecordFile, lines);
  return 0;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(HandoffCommandLine, OriginalFormUnlessTheIdBeginsWithADash) {
  struct Case {
    std::vector<std::string> poll;  // the listener's own command line
    std::string id;
    std::vector<std::string> child;  // what the installed zelk is given
  };
  const Case cases[] = {
      {{"poll", "a"}, "a", {"poll", "a", "listen"}},
      {{"poll", "a", "--live"}, "a", {"poll", "a", "listen", "--live"}},
      {{"poll", "--psyche", "a", "--live"},
       "a",
       {"poll", "a", "listen", "--psyche"}},
      {{"poll", "--live", "--", "-x"},
       "-x",
       {"poll", "--live", "--", "-x", "listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.poll));
    TempDir dir;
    const fs::path home = dir.path() / "home", profile = dir.path() / "prof";
    platform::SpawnOptions env =
        zelk_env(home, profile, dir.path(), Trace::off);
    env.unset_env.push_back("DRAV_TRAMPOLINE_GUARD");
    env.set_env.emplace_back(kStandInVariable, "record_arguments");

    std::vector<std::string> args = c.poll;
    args.insert(args.begin() + 1, {"--poll-ms", "100"});
    ZelkProcess listener(dir.path(), args, env);
    ASSERT_TRUE(wait_until(
        [&] { return lookup_agent_pid(c.id, home / "nestory").has_value(); },
        kLimit))
        << listener.err();

    const fs::path install = dir.path() / "inst";
    fs::create_directories(install);
    auto self = platform::current_exe_path();
    ASSERT_TRUE(self);
    fs::copy_file(*self, install / kListenerExeName);
    const fs::path plugins =
        profile / ".claude" / "plugins" / "installed_plugins.json";
    fs::create_directories(plugins.parent_path());
    ASSERT_TRUE(write_atomically(
        plugins, R"({"plugins":{"drav@hubfold":[{"installPath":)" +
                     json_string(platform::path_to_utf8(install)) + "}]}}"));

    // The stand-in ends at once with 0, and the listener with it.
    EXPECT_EQ(listener.wait(kLimit), 0) << listener.err();
    std::string want;
    for (const auto& a : c.child) want += a + "\n";
    EXPECT_EQ(read_text(dir.path() / kRecordFile), want) << listener.err();
  }
}

}  // namespace
}  // namespace zelk::test
