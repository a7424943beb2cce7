// The history table in the spool: order, the retention bound, and the
// upgrade of a spool that an earlier version made.
#include "common/print_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::ScopedHome;

// Sender and both times are fixed because most cases compare bodies alone. A spool_row of 0 marks
// a message that was not taken from a queued row.
PrintedMessage printed(const std::string& body, std::int64_t spool_row = 0) {
  return {"s", body, 100, 200, spool_row};
}

std::vector<std::string> bodies(const PrintedHistory& history) {
  std::vector<std::string> out;
  for (const auto& r : history.rows) out.push_back(r.message.body);
  return out;
}

// The parameter switches the spool connection cache, so each test runs once with it off and once
// with it on and must give the same result.
class PrintHistoryTest : public testing::TestWithParam<bool> {
 protected:
  // home_ is a member and so already in place here; nestory_dir() is asked after that, and dir_
  // then belongs to the temporary home.
  void SetUp() override {
    set_spool_connection_cache_for_testing(GetParam());
    dir_ = nestory_dir();
  }
  // Turns the cache off again, so that the last parameter does not carry over into tests that run
  // later in the same process.
  void TearDown() override { set_spool_connection_cache_for_testing(false); }

  // On an error it records a failure and returns an empty history, so the caller goes on and its
  // own checks fail too rather than reading a missing value.
  PrintedHistory read(const PrintedQuery& query = {}) {
    auto r = read_printed("h", dir_, now_secs(), query);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(r).value() : PrintedHistory{};
  }

  ScopedHome home_;
  fs::path dir_;
};

// The bound is {messages, bytes}. When it is exceeded the oldest rows go first, but the newest row
// stays even if it alone is over the byte bound.
TEST_P(PrintHistoryTest, KeepsTheNewestWithinTheCountAndByteBounds) {
  struct Case {
    const char* what;
    HistoryBound bound;
    std::vector<std::string> batches;  // one record_printed call each
    std::vector<std::string> kept;
  };
  const std::string k(1000, 'k');  // 1000 bytes
  const std::vector<Case> cases = {
      {"under both bounds", {5, 10000}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"count", {3, 10000}, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}},
      // 1000 + 1 + 1000: the third brings the total past 1500.
      {"bytes", {10, 1500}, {k, "x", k}, {"x", k}},
      {"a body over the byte bound is kept alone", {10, 100}, {"y", k}, {k}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each case keeps earlier rows out of the counts. dir_ has to be asked for
    // again after the change, or the writes would go to the previous directory.
    ScopedHome home;
    dir_ = nestory_dir();
    for (const auto& body : c.batches) {
      ASSERT_TRUE(record_printed("h", dir_, {printed(body)}, c.bound));
    }
    EXPECT_EQ(bodies(read()), c.kept);
  }
  // One call with many messages drops as many calls would.
  ScopedHome home;
  dir_ = nestory_dir();
  ASSERT_TRUE(record_printed(
      "h", dir_, {printed("1"), printed("2"), printed("3"), printed("4")},
      {2, 10000}));
  EXPECT_EQ(bodies(read()), (std::vector<std::string>{"3", "4"}));
}

TEST_P(PrintHistoryTest, ReadsInPrintedOrderWithFiltersAndAfterASeq) {
  ASSERT_TRUE(record_printed("h", dir_, {printed("one", 7)}));
  ASSERT_TRUE(record_printed(
      "h", dir_, {{"", "two", 300, 301, 0}, {"s", "three", 400, 401, 0}}));
  PrintedHistory all = read();
  EXPECT_FALSE(all.from_delivered_rows);
  ASSERT_EQ(bodies(all), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(all.last_seq, all.rows.back().seq);
  EXPECT_EQ(all.rows[0].message.spool_row, 7);
  EXPECT_EQ(all.rows[1].message.spool_row, 0);
  EXPECT_EQ(all.rows[1].message.created_at, 300);
  EXPECT_EQ(all.rows[1].message.printed_at, 301);

  // The queries are {sender, printed since, newest n, after seq}, where 0 sets no limit in the
  // last two. An empty sender is a real filter that finds "two", unlike nullopt. The time is
  // inclusive and compares printed_at: "two" was created at 300 but matches 301.
  struct Case {
    PrintedQuery query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{std::string("s"), std::nullopt, 0, 0}, {"one", "three"}},
      {{std::string(""), std::nullopt, 0, 0}, {"two"}},
      {{std::nullopt, 301, 0, 0}, {"two", "three"}},
      {{std::nullopt, std::nullopt, 1, 0}, {"three"}},
      {{std::nullopt, std::nullopt, 0, all.rows[0].seq}, {"two", "three"}},
      {{std::nullopt, std::nullopt, 0, all.last_seq}, {}},
  };
  for (const auto& c : cases) {
    PrintedHistory got = read(c.query);
    EXPECT_EQ(bodies(got), c.want);
    // last_seq describes the whole history, so a reader whose query matched nothing still learns
    // the position to continue from.
    EXPECT_EQ(got.last_seq, all.last_seq) << "whatever the query matched";
  }
}

// Before the first history write (a spool of an earlier version) the
// spool's delivered rows stand in; that write copies them, in delivery
// order, but for those it appends itself.
TEST_P(PrintHistoryTest, TheSpoolsDeliveredRowsStandInUntilTheFirstWrite) {
  const fs::path path = dir_ / "h" / "spool.db";
  fs::create_directories(path.parent_path());
  {
    auto db = sqlite::Db::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(kMessagesTableSql));
    // The rows get ids 1 to 4 in this order. Row 2 is undelivered, so it must not appear in the
    // history.
    ASSERT_TRUE(db->exec(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
        "('a', 'first', 11, 1), ('', 'waiting', 12, 0), ('b', 'second', 13, "
        "1), ('c', 'third', 14, 1)"));
  }
  PrintedHistory before = read();
  EXPECT_TRUE(before.from_delivered_rows);
  EXPECT_EQ(bodies(before),
            (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(fs::exists(path.parent_path() / "history.db"))
      << "reading created a file";

  // "third" (row 4) was just printed; "fourth" came on arrival.
  ASSERT_TRUE(record_printed("h", dir_,
                             {{"c", "third", 14, 20, 4}, printed("fourth")}));
  PrintedHistory after = read();
  EXPECT_FALSE(after.from_delivered_rows);
  ASSERT_EQ(bodies(after),
            (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(after.rows[0].message.spool_row, 1);
  // Row 2 was skipped, so "second" keeps its spool id 3 rather than its position in the history.
  EXPECT_EQ(after.rows[1].message.spool_row, 3);
  EXPECT_EQ(after.rows[1].message.from_id, "b");
  EXPECT_EQ(after.rows[1].message.printed_at, 13);  // its stored time
  EXPECT_EQ(after.rows[2].message.printed_at, 20);
  // The copy is made once.
  ASSERT_TRUE(record_printed("h", dir_, {printed("fifth")}));
  // Four rows and the new one. Copying the delivered rows a second time would give more.
  EXPECT_EQ(read().rows.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Cache, PrintHistoryTest, testing::Bool());

}  // namespace
}  // namespace zelk
