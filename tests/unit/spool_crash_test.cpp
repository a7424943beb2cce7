// What the spool acknowledges survives a power cut: each case stores
// messages the way a sender, a busy listener or an alarm does, cuts the
// power with the crash VFS while a connection still holds the spool open
// (so no checkpoint on close syncs it for us), and reopens it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "crash_vfs.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::CrashVfs;
using test::u8path;

constexpr const char* kId = "crash";

struct Row {
  std::string body;
  bool delivered = false;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << testing::PrintToString(row.body)
      << (row.delivered ? " (delivered)" : " (pending)");
}

fs::path spool_file(const fs::path& dir) {
  return dir / u8path(kId) / u8path("spool.db");
}

void must(const Status& st, const char* what) {
  ASSERT_TRUE(st.ok()) << what << ": " << st.error().message;
}

// A message stored with an ordinary commit on a connection opened as every
// shared database is (synchronous = NORMAL): how the spool stored messages
// before their commits were synced.
void insert_unsynced(const fs::path& dir, const std::string& body) {
  auto db = sqlite::open_shared(spool_file(dir), kMessagesTableSql);
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto stmt = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
      "deferred) VALUES ('peer', ?1, ?2, 0, 0)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  must(stmt->bind_text(1, body).bind_int64(2, now_secs()).run(), "insert");
}

void insert(const fs::path& dir, const std::string& body) {
  must(insert_message(kId, "peer", body, dir), "insert_message");
}

bool next_row(sqlite::Stmt& stmt) {
  auto row = stmt.step();
  EXPECT_TRUE(row.ok()) << row.error().message;
  return row.ok() && *row;
}

void drain(const fs::path& dir) {
  auto drained = drain_messages(kId, dir);
  ASSERT_TRUE(drained.ok()) << drained.error().message;
}

struct CrashCase {
  const char* name;
  std::function<void(const fs::path& dir)> acknowledge;
  // Every row after the cut, oldest first; an alarm's body is matched by
  // its end (it carries the time it fired).
  std::vector<Row> after_cut;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

const CrashCase kCases[] = {
    {"InsertedMessagesSurvive",
     [](const fs::path& dir) {
       for (const char* body : {"one", "two", "three"}) insert(dir, body);
     },
     {{"one"}, {"two"}, {"three"}}},
    // The check that the VFS loses what was not synced: a commit made as
    // the spool made them before, after one synced by insert_message.
    {"UnsyncedCommitIsLost",
     [](const fs::path& dir) {
       insert(dir, "synced");
       insert_unsynced(dir, "unsynced");
     },
     {{"synced"}}},
    // Marks of delivered rows are not synced: the cut hands the rows out
    // again, a repeat rather than a loss.
    {"DrainMarksMayBeLostNeverTheRows",
     [](const fs::path& dir) {
       insert(dir, "first");
       insert(dir, "second");
       drain(dir);
     },
     {{"first"}, {"second"}}},
    {"FiredAlarmSurvives",
     [](const fs::path& dir) {
       (void)dir;
       fire_pulse({"wake up", now_secs()}, kId);
     },
     {{"): wake up"}}},
};

// Disks that wrote some of their cache: whatever part of the unsynced marks
// (and of an unsynced commit after them) reached the disk, the acknowledged
// rows are there, pending or delivered.
void acknowledge_then_write_more(const fs::path& dir) {
  insert(dir, "kept a");
  insert(dir, "kept b");
  drain(dir);
  insert_unsynced(dir, "maybe");
}

class SpoolCrashTest
    : public testing::TestWithParam<std::tuple<CrashCase, bool>> {
 protected:
  void SetUp() override {
    set_spool_connection_cache_for_testing(std::get<1>(GetParam()));
    dir_ = nestory_dir();
    // The spool exists before the case starts, as a listener's does.
    auto made = count_pending(kId, dir_);
    ASSERT_TRUE(made.ok()) << made.error().message;
  }
  void TearDown() override { set_spool_connection_cache_for_testing(false); }

  // Runs acknowledge, cuts the power while a reader holds the spool open,
  // closes every connection, powers on and reads every row.
  std::vector<Row> store_cut_reopen(
      const std::function<void(const fs::path&)>& acknowledge) {
    auto reader = sqlite::Db::open(spool_file(dir_));
    EXPECT_TRUE(reader.ok()) << reader.error().message;
    if (!reader) return {};
    // A read opens the log, so closing the others is no last close that
    // checkpoints (and syncs) the spool.
    EXPECT_TRUE(reader->exec("SELECT COUNT(*) FROM messages").ok());
    const auto syncs_before = vfs_.syncs();
    acknowledge(dir_);
    syncs_ = vfs_.syncs() - syncs_before;
    vfs_.cut();
    reader->close();
    set_spool_connection_cache_for_testing(false);
    vfs_.power_on();

    std::vector<Row> rows;
    auto db = sqlite::Db::open(spool_file(dir_));
    EXPECT_TRUE(db.ok()) << db.error().message;
    if (!db) return rows;
    auto check = db->prepare("PRAGMA integrity_check");
    EXPECT_TRUE(check.ok() && next_row(*check) && check->column_text(0) == "ok")
        << "spool damaged by the cut";
    auto stmt = db->prepare("SELECT body, delivered FROM messages ORDER BY id");
    EXPECT_TRUE(stmt.ok()) << stmt.error().message;
    if (!stmt) return rows;
    while (next_row(*stmt)) {
      rows.push_back({stmt->column_text(0), stmt->column_int64(1) != 0});
    }
    return rows;
  }

  test::ScopedHome home_;
  CrashVfs vfs_;
  fs::path dir_;
  std::int64_t syncs_ = 0;
};

TEST_P(SpoolCrashTest, AcknowledgedMessagesOutliveAPowerCut) {
  const CrashCase& c = std::get<0>(GetParam());
  std::vector<Row> rows = store_cut_reopen(c.acknowledge);
  ASSERT_EQ(rows.size(), c.after_cut.size()) << testing::PrintToString(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].body.size() >= c.after_cut[i].body.size() &&
                rows[i].body.ends_with(c.after_cut[i].body))
        << "row " << i << ": " << testing::PrintToString(rows[i].body);
    EXPECT_FALSE(rows[i].delivered) << "row " << i;
  }
  EXPECT_GT(syncs_, 0) << "nothing was synced while storing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolCrashTest,
    testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
    [](const testing::TestParamInfo<SpoolCrashTest::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Cached" : "PerCall");
    });

class SpoolTornWriteTest : public testing::TestWithParam<std::uint32_t> {
 protected:
  void TearDown() override { set_spool_connection_cache_for_testing(false); }
  test::ScopedHome home_;
  CrashVfs vfs_;
};

TEST_P(SpoolTornWriteTest, AcknowledgedRowsOutliveAnyPartOfLaterWrites) {
  set_spool_connection_cache_for_testing(true);
  const fs::path dir = nestory_dir();
  ASSERT_TRUE(count_pending(kId, dir).ok());
  auto reader = sqlite::Db::open(spool_file(dir));
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  ASSERT_TRUE(reader->exec("SELECT COUNT(*) FROM messages").ok());
  acknowledge_then_write_more(dir);
  vfs_.cut();
  reader->close();
  set_spool_connection_cache_for_testing(false);
  vfs_.power_on(GetParam());

  auto db = sqlite::Db::open(spool_file(dir));
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto stmt = db->prepare("SELECT body FROM messages ORDER BY id");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  std::vector<std::string> bodies;
  while (next_row(*stmt)) bodies.push_back(stmt->column_text(0));
  ASSERT_GE(bodies.size(), 2u) << testing::PrintToString(bodies);
  EXPECT_EQ(bodies[0], "kept a");
  EXPECT_EQ(bodies[1], "kept b");
  EXPECT_LE(bodies.size(), 3u) << testing::PrintToString(bodies);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SpoolTornWriteTest, testing::Range(1u, 9u));

}  // namespace
}  // namespace zelk
