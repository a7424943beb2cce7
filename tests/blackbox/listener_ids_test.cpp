// Black-box tests of "zelk __ids", the id list behind shell completion: the
// ids of the registry's rows and of the perch directories, one a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "test_support.h"

namespace zelk::test {
namespace {

class ListenerIds : public BlackBoxTest {
 protected:
  void TearDown() override { platform::unset_env("DRAV_HOME"); }

  void register_here(const std::string& id) {
    std::string err;
    platform::set_env("DRAV_HOME", platform::path_to_utf8(home_), &err);
    fs::create_directories(nestory());
    ASSERT_TRUE(register_agent(id, "127.0.0.1:9", nestory()));
  }
  // Every entry below the home, to tell whether a run changed anything.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      names.push_back(platform::path_to_utf8(it->path()));
    }
    return names;
  }
};

TEST_F(ListenerIds, AFreshHomeHasNoIdsAndStaysUncreated) {
  auto r = run({"__ids"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(home_));
}

TEST_F(ListenerIds, RegistryRowsAndPerchesEachOnceInOrder) {
  register_here("registered only");
  register_here("both");
  for (const char* id : {"both", "perch-only", "z"}) {
    fs::create_directories(perch(id));
  }
  // Files beside the perches (the registry's, a stray one) are no ids.
  write_text(nestory() / "stray", "x");
  const auto before = listing();

  auto r = run({"__ids"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "both\nperch-only\nregistered only\nz\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(), before);
}

TEST_F(ListenerIds, HiddenFromHelpAndFromTheCommandList) {
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("stop"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("__ids"), std::string::npos) << help.out;
  auto wrong = run({"bogus"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("unknown command 'bogus'"), std::string::npos);
  EXPECT_EQ(wrong.err.find("__ids"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace zelk::test
