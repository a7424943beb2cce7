// Cancelling alarms under the file's lock, the due-order numbering that
// cancels and listings share, and firing that respects a cancel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk {
namespace {

using test::ScopedHome;

std::vector<std::string> messages(const std::vector<IndexedPulse>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.entry.message);
  return out;
}

TEST(PulsesInDueOrder, SortsByEpochAndKeepsFileOrderForTies) {
  auto ordered = pulses_in_due_order(
      {{"c", 30}, {"a1", 10}, {"b", 20}, {"a2", 10}, {"z", -5}});
  EXPECT_EQ(messages(ordered),
            (std::vector<std::string>{"z", "a1", "a2", "b", "c"}));
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(ordered[i].index, i + 1);
  }
}

class CancelPulses : public ::testing::Test {
 protected:
  void SetUp() override {
    schedule_pulse("k", 300, "tea");
    schedule_pulse("k", 100, "wake");
    schedule_pulse("k", 100, "wake");
    schedule_pulse("k", 200, "lunch");
    path_ = pulse_file_path("k");
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& e : load_pulses(path_).entries) out.push_back(e.message);
    return out;
  }
  ScopedHome home_;
  fs::path path_;
};

TEST_F(CancelPulses, ByIndexRemovesThatPlaceInDueOrder) {
  auto r = cancel_pulses(path_, {{3, 2}, false, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(messages(r->removed), (std::vector<std::string>{"wake", "lunch"}));
  EXPECT_EQ(r->removed[0].index, 2u);
  EXPECT_EQ(r->removed[1].index, 3u);
  EXPECT_TRUE(r->missing_indices.empty());
  EXPECT_EQ(left(), (std::vector<std::string>{"tea", "wake"}));
}

TEST_F(CancelPulses, MatchRemovesEveryAlarmContainingTheText) {
  auto r = cancel_pulses(path_, {{}, false, std::string("a")});
  ASSERT_TRUE(r);
  EXPECT_EQ(messages(r->removed),
            (std::vector<std::string>{"wake", "wake", "tea"}));
  EXPECT_EQ(left(), (std::vector<std::string>{"lunch"}));
}

TEST_F(CancelPulses, NothingMatchedWritesNothing) {
  std::string before = test::read_text(path_);
  auto state = platform::file_state(path_);
  auto r = cancel_pulses(path_, {{5, 9}, false, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed.empty());
  EXPECT_EQ(r->missing_indices, (std::vector<std::size_t>{5, 9}));
  EXPECT_EQ(test::read_text(path_), before);
  EXPECT_EQ(platform::file_state(path_), state);
}

TEST_F(CancelPulses, KeepsOtherElementsAsTheyStood) {
  // An element that is no alarm, and the "purpose" key, survive a cancel.
  auto list = nlohmann::ordered_json::parse(test::read_text(path_));
  list.push_back({{"epoch", "soon"}, {"message", "not an alarm"}});
  test::write_text(path_, list.dump(2));
  auto r = cancel_pulses(path_, {{}, true, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed.size(), 4u);
  EXPECT_EQ(test::read_text(path_),
            "[\n  {\n    \"epoch\": \"soon\",\n    \"message\": \"not an "
            "alarm\"\n  }\n]");
}

TEST(CancelPulsesFile, MissingFileIsNothingMatchedAndStaysMissing) {
  ScopedHome home;
  fs::path path = home.path() / "pulses" / "none.json";
  auto r = cancel_pulses(path, {{1}, false, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed.empty());
  EXPECT_EQ(r->missing_indices, (std::vector<std::size_t>{1}));
  EXPECT_FALSE(fs::exists(home.path() / "pulses"));
}

TEST(FireDueInFile, AnAlarmCancelledAfterTheLoadDoesNotFire) {
  ScopedHome home;
  const std::int64_t now = now_secs();
  schedule_pulse("f", now - 2, "keep");
  schedule_pulse("f", now - 1, "drop");
  schedule_pulse("f", now + 500, "later");
  fs::path path = pulse_file_path("f");
  std::vector<PulseEntry> cache = load_pulses(path).entries;
  ASSERT_EQ(cache.size(), 3u);

  auto r = cancel_pulses(path, {{}, false, std::string("drop")});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->removed.size(), 1u);

  EXPECT_EQ(drain_due_into_cache(cache, "f", path), 1u);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{"later", now + 500}}));
  auto rows = list_undelivered("f", nestory_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().body.ends_with("): keep")) << rows->front().body;
}

TEST(FireDueInFile, OnlyCancelledDueAlarmsLeaveTheFileUntouched) {
  ScopedHome home;
  const std::int64_t now = now_secs();
  schedule_pulse("g", now - 1, "gone");
  schedule_pulse("g", now + 500, "later");
  fs::path path = pulse_file_path("g");
  std::vector<PulseEntry> cache = load_pulses(path).entries;
  ASSERT_TRUE(cancel_pulses(path, {{1}, false, std::nullopt}));
  std::string before = test::read_text(path);

  std::optional<AlarmFileState> written;
  EXPECT_EQ(drain_due_into_cache(cache, "g", path, &written), 0u);
  EXPECT_FALSE(written);
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{"later", now + 500}}));
  EXPECT_EQ(test::read_text(path), before);
  auto rows = list_undelivered("g", nestory_dir());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace zelk
