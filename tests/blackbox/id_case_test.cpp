// Ids that differ only in case, run as the real zelk. Where the file system
// tells such names apart (POSIX) each id keeps files and a listener of its
// own; where it does not (Windows), the second spelling is refused while the
// first has files, with a message that names both. Either way no message,
// stop request or listener of one spelling reaches the other's listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/nestory.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

class IdCase : public BlackBoxTest {
 protected:
  // The refusal's words: both spellings named.
  static void expect_refused(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find("\"alice\" and \"Alice\" name the same perch"),
              std::string::npos)
        << what << ": " << r.err;
    EXPECT_EQ(r.err.find("DUPLICATE"), std::string::npos) << what;
  }
};

TEST_F(IdCase, NoMessageStopOrListenerReachesAnotherSpelling) {
  auto upper = start_listener("Alice");
  const std::string body = "meant for lowercase alice";

  auto sent = run({"send", "alice", body});
  auto probe = run({"send", "Alice", "for Alice herself"});
  EXPECT_EQ(probe.status, 0) << probe.err;
  ASSERT_TRUE(upper->wait_for_stdout("for Alice herself", kStartLimit))
      << upper->err();

  if (kWindows) {
    expect_refused(sent, "send");
    expect_refused(run({"poll", "alice", "--poll-ms", "100"}), "poll");
    expect_refused(run({"stop", "alice"}), "stop");
    EXPECT_FALSE(exists(perch("Alice") / ".stop"));
  } else {
    EXPECT_EQ(sent.status, 0) << sent.err;
    auto lower = start_listener("alice");
    EXPECT_TRUE(lower->wait_for_stdout(body, kStartLimit)) << lower->err();
    auto stop = run({"stop", "alice", "--wait", "20"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(lower->wait(20s), std::optional<int>(0));
  }
  // Alice's listener printed nothing meant for alice and still runs.
  EXPECT_EQ(upper->out().find(body), std::string::npos) << upper->out();
  EXPECT_EQ(upper->wait(0ms), std::nullopt) << upper->err();
  auto inbox = run({"inbox", "Alice"});
  EXPECT_EQ(inbox.out.find(body), std::string::npos) << inbox.out;
  auto stop = run({"stop", "Alice", "--wait", "20"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.err.find("Alice has stopped"), std::string::npos) << stop.err;
}

// An alarm file decides while no perch exists: "alice" scheduled first
// keeps "Alice" out until its alarm file is gone.
TEST_F(IdCase, AnAlarmFileOfAnotherSpellingRefusesTheId) {
  auto added = run({"pulse", "alice", "--in", "3600", "wake up"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto listed = run({"pulses", "Alice"});
  if (kWindows) {
    EXPECT_EQ(listed.status, 2) << listed.err;
    EXPECT_NE(listed.err.find("\"Alice\" and \"alice\" name the same perch"),
              std::string::npos)
        << listed.err;
  } else {
    EXPECT_EQ(listed.out.find("wake up"), std::string::npos) << listed.out;
  }
}

// The decision itself, with the comparison a case-insensitive file system
// makes, on every build.
TEST(OtherSpelling, APerchDecidesThenAnAlarmFile) {
  auto ignore_case = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  using Names = std::vector<std::string>;
  const struct {
    Names perches, alarms;
    std::optional<std::string> other;
  } cases[] = {
      {{}, {}, std::nullopt},
      {{"Alice"}, {}, "Alice"},
      {{"alice", "bob"}, {}, std::nullopt},
      {{"alice-psyche", "alicE"}, {}, "alicE"},
      {{}, {"ALICE"}, "ALICE"},
      {{"alice"}, {"ALICE"}, std::nullopt},  // its own perch decides
      {{"Alice"}, {"alice"}, "Alice"},
      {{"bob"}, {"alice"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other_spelling("alice", c.perches, c.alarms, ignore_case),
              c.other)
        << testing::PrintToString(c.perches) << " "
        << testing::PrintToString(c.alarms);
  }
  // Byte-for-byte names never have another spelling.
  EXPECT_EQ(other_spelling("alice", {"Alice"}, {"ALICE"},
                           [](const std::string& a, const std::string& b) {
                             return a == b;
                           }),
            std::nullopt);
}

TEST(SameFileName, AsTheFileSystemComparesNames) {
  const struct {
    const char *a, *b;
    bool windows;
  } cases[] = {
      {"alice", "alice", true},
      {"Alice", "alice", true},
      {"\xc3\x84rger", "\xc3\xa4rger", true},  // Ä, ä
      {"stra\xc3\x9f"
       "e",
       "strasse", false},   // ß is not ss
      {"alice", "alice ", false},
      {"bob", "alice", false},
  };
  for (const auto& c : cases) {
    const bool same = std::string(c.a) == c.b || (kWindows && c.windows);
    EXPECT_EQ(platform::same_file_name(c.a, c.b), same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace zelk::test
