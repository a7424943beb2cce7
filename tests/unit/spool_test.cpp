#include "common/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/nestory.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "raw_db.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::ScopedHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::raw_exec;
using test::raw_int;
using test::raw_open;
using test::raw_text;
using test::u8path;

fs::path spool_path(const fs::path& dir, const std::string& id) {
  return dir / u8path(id) / u8path("spool.db");
}

std::string expected_table_sql() {
  const char* columns[] = {
      "id INTEGER PRIMARY KEY AUTOINCREMENT",
      "from_id TEXT NOT NULL",
      "body TEXT NOT NULL",
      "created_at INTEGER NOT NULL",
      "ttl_seconds INTEGER NOT NULL DEFAULT 0",
      "delivered INTEGER NOT NULL DEFAULT 0",
      "deferred INTEGER NOT NULL DEFAULT 0",
  };
  std::string sql = "CREATE TABLE IF NOT EXISTS messages (\n";
  const std::size_t n = std::size(columns);
  for (std::size_t i = 0; i < n; ++i) {
    sql += std::string(12, ' ') + columns[i] + (i + 1 < n ? ",\n" : "\n");
  }
  return sql + std::string(8, ' ') + ")";
}

// SQLite keeps a CREATE statement in sqlite_master without "IF NOT EXISTS".
std::string stored_form(std::string sql) {
  const std::string clause = "IF NOT EXISTS ";
  auto at = sql.find(clause);
  if (at != std::string::npos) sql.erase(at, clause.size());
  return sql;
}

template <class T>
T value_or_fail(Result<T> r, const char* what) {
  EXPECT_TRUE(r.ok()) << what << ": " << r.error().message;
  return r.ok() ? std::move(r).value() : T{};
}

std::vector<std::string> bodies(const std::vector<SpoolRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.body);
  return out;
}

// With SQLITE_OPEN_URI a name starting with "file:" would be parsed as a URI
// (with options such as mode=ro); relative names must never reach SQLite so.
TEST(SqliteFilename, RelativeNamesCannotBeReadAsUris) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:x.db?mode=ro", "./file:x.db?mode=ro"},
      {":memory:", "./:memory:"},
      {"spool.db", "./spool.db"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(sqlite::sqlite_filename(u8path(name)), want) << name;
  }
  test::TempDir tmp;
  const fs::path absolute = tmp.path() / u8path("file:y.db");
  EXPECT_EQ(sqlite::sqlite_filename(absolute),
            platform::path_to_utf8(absolute));
}

// The statements of every call must find their rows through an index, so the
// idle poll cycle costs the same however many delivered rows have piled up.
TEST(SpoolQueryPlans, NoStatementScansTheTable) {
  ScopedHome home;
  const fs::path dir = nestory_dir();
  ASSERT_TRUE(insert_message("plans", "", "x", dir).ok());
  auto db = raw_open(spool_path(dir, "plans"));
  const char* statements[] = {
      "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + "
      "ttl_seconds < ?1",
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
      "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
      "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred "
      "= 0 ORDER BY id ASC",
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
      "AND deferred = 0 ORDER BY id ASC",
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
      "ORDER BY id ASC",
      "UPDATE messages SET delivered = 1 WHERE id = ?1",
  };
  for (const char* sql : statements) {
    auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
    ASSERT_TRUE(plan.ok()) << sql << ": " << plan.error().message;
    std::string details;
    for (;;) {
      auto row = plan->step();
      ASSERT_TRUE(row.ok()) << sql << ": " << row.error().message;
      if (!*row) break;
      details += plan->column_text(3) + "; ";
    }
    EXPECT_NE(details.find(" USING "), std::string::npos)
        << sql << "\n  plan: " << details;
    EXPECT_EQ(details.find("USE TEMP B-TREE"), std::string::npos)
        << sql << "\n  plan: " << details;
  }
}

// ---- Fixture: every case runs with and without the connection cache --------

class SpoolTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    set_spool_connection_cache_for_testing(GetParam());
    dir_ = nestory_dir();
  }
  // Closes cached connections before the home is removed.
  void TearDown() override { set_spool_connection_cache_for_testing(false); }

  std::int64_t count(const std::string& id) {
    return value_or_fail(count_pending(id, dir_), "count_pending");
  }
  std::vector<std::string> drain(const std::string& id) {
    return value_or_fail(drain_messages(id, dir_), "drain_messages");
  }
  std::vector<SpoolRow> list(const std::string& id) {
    return value_or_fail(list_undelivered(id, dir_), "list_undelivered");
  }
  void insert(const std::string& id, const std::string& from,
              const std::string& body) {
    auto st = insert_message(id, from, body, dir_);
    EXPECT_TRUE(st.ok()) << "insert " << testing::PrintToString(body) << ": "
                         << st.error().message;
  }

  ScopedHome home_;
  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Connections, SpoolTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cached" : "PerCall";
                         });

TEST_P(SpoolTest, FreshHomeCreatesPerchDatabaseAndExactTable) {
  ASSERT_FALSE(fs::exists(dir_ / u8path("fresh")));
  EXPECT_EQ(count("fresh"), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / u8path("fresh")));
  EXPECT_TRUE(fs::is_regular_file(spool_path(dir_, "fresh")));
  EXPECT_TRUE(drain("fresh").empty());
  EXPECT_TRUE(
      value_or_fail(drain_messages_with_meta("fresh", dir_), "meta").empty());
  EXPECT_TRUE(list("fresh").empty());

  // Operations on a current table leave its statement text untouched.
  insert("fresh", "x", "y");
  EXPECT_EQ(drain("fresh").size(), 1u);
  EXPECT_EQ(std::string(kMessagesTableSql), expected_table_sql());
  auto db = raw_open(spool_path(dir_, "fresh"));
  EXPECT_EQ(raw_text(db,
                     "SELECT sql FROM sqlite_master WHERE type = 'table' "
                     "AND name = 'messages'"),
            stored_form(expected_table_sql()));
  EXPECT_EQ(raw_text(db, "PRAGMA journal_mode"), "wal");
}

TEST_P(SpoolTest, DrainsEveryMessageOnceInOrderByteForByte) {
  struct Case {
    std::string from, body, drained;
  };
  const std::vector<Case> cases = {
      {"a", "hi", "__REPLY_TO__:a\nhi"},
      {"", "hi", "hi"},
      {"", "two\nlines\r\nand a third\n", "two\nlines\r\nand a third\n"},
      {"b", "quotes \" ' `x` ;--", "__REPLY_TO__:b\nquotes \" ' `x` ;--"},
      {"", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\xA6",
       "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\xA6"},
      {"", std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"c", "", "__REPLY_TO__:c\n"},
  };
  std::int64_t before = now_secs();
  for (const auto& c : cases) {
    insert("plain", c.from, c.body);
    insert("meta", c.from, c.body);
  }
  std::int64_t after = now_secs();
  EXPECT_EQ(count("plain"), static_cast<std::int64_t>(cases.size()));
  EXPECT_TRUE(fs::exists(perch_dir("plain") / u8path(".has-messages")));

  auto texts = drain("plain");
  ASSERT_EQ(texts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(texts[i], cases[i].drained)
        << "from " << testing::PrintToString(cases[i].from) << " body "
        << testing::PrintToString(cases[i].body);
  }
  auto meta = value_or_fail(drain_messages_with_meta("meta", dir_), "meta");
  ASSERT_EQ(meta.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("body " + testing::PrintToString(cases[i].body));
    EXPECT_EQ(meta[i].from_id, cases[i].from);
    EXPECT_EQ(meta[i].body, cases[i].body);
    EXPECT_GE(meta[i].created_at, before);
    EXPECT_LE(meta[i].created_at, after);
  }

  // Handed out once: nothing left to drain, count or list, rows kept.
  for (const char* id : {"plain", "meta"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(drain(id).empty());
    EXPECT_EQ(count(id), 0);
    EXPECT_TRUE(list(id).empty());
    auto db = raw_open(spool_path(dir_, id));
    EXPECT_EQ(raw_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 1"),
              static_cast<std::int64_t>(cases.size()));
  }
}

TEST_P(SpoolTest, WaitingSinceFindsOnlyANewerUndeliveredRowOfThatSender) {
  EXPECT_EQ(value_or_fail(read_newest_id("w", dir_), "newest"), 0);
  insert("w", "peer", "old");
  const std::int64_t before =
      value_or_fail(read_newest_id("w", dir_), "newest");
  EXPECT_GT(before, 0);
  insert("w", "peer", "new");
  insert("w", "", "anonymous");
  struct Case {
    std::int64_t after;
    const char* from;
    const char* body;
    bool waits;
  } cases[] = {
      {before, "peer", "new", true},   {before, "", "anonymous", true},
      {before, "peer", "old", false},   // not newer
      {0, "peer", "old", true},        {before, "other", "new", false},
      {before, "peer", "new ", false}, {before, "", "new", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        value_or_fail(read_waiting_since("w", dir_, c.after, c.from, c.body),
                      "waiting"),
        c.waits)
        << c.after << " " << c.from << " " << c.body;
  }
  drain("w");  // delivered rows wait no more
  EXPECT_FALSE(value_or_fail(
      read_waiting_since("w", dir_, before, "peer", "new"), "waiting"));
}

TEST_P(SpoolTest, DeferredRowsAreListedButNeitherCountedNorDrained) {
  for (const char* body : {"first", "held", "last"}) insert("d", "", body);
  {
    auto db = raw_open(spool_path(dir_, "d"));
    raw_exec(db, "UPDATE messages SET deferred = 1 WHERE body = 'held'");
  }
  EXPECT_EQ(count("d"), 2);
  auto rows = list("d");
  EXPECT_EQ(bodies(rows), (std::vector<std::string>{"first", "held", "last"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_LT(rows[1].id, rows[2].id);

  EXPECT_EQ(drain("d"), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(bodies(list("d")), (std::vector<std::string>{"held"}));
  EXPECT_EQ(count("d"), 0);
}

TEST_P(SpoolTest, TimeToLiveDecidesExpiry) {
  struct Case {
    std::int64_t ttl, age;
    bool pending;
  };
  const Case cases[] = {
      {10, 10, true},      // expires at exactly now: still pending
      {10, 11, false},     // one second past: expired and purged
      {-5, 100000, true},  // a negative time to live never expires
      {0, 100000, true},   // nor does zero
      {1, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("ttl " + std::to_string(c.ttl) + " age " +
                 std::to_string(c.age));
    const std::string id = "ttl" + std::to_string(n++);
    ASSERT_EQ(count(id), 0);  // creates the spool
    auto db = raw_open(spool_path(dir_, id));
    // The verdict depends on the second, so retry when the clock ticks.
    bool settled = false;
    for (int attempt = 0; attempt < 5 && !settled; ++attempt) {
      raw_exec(db, "DELETE FROM messages");
      const std::int64_t now = now_secs();
      auto stmt = db.prepare(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
          "VALUES ('', 'm', ?1, ?2)");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind_int64(1, now - c.age).bind_int64(2, c.ttl).run());
      const std::int64_t counted = count(id);
      const std::size_t listed = list(id).size();
      const std::int64_t kept = raw_int(db, "SELECT COUNT(*) FROM messages");
      const std::size_t drained = drain(id).size();
      if (now_secs() != now) continue;
      settled = true;
      EXPECT_EQ(counted, c.pending ? 1 : 0);
      EXPECT_EQ(listed, c.pending ? 1u : 0u);
      EXPECT_EQ(kept, c.pending ? 1 : 0);
      EXPECT_EQ(drained, c.pending ? 1u : 0u);
    }
    EXPECT_TRUE(settled) << "the clock ticked during every attempt";
  }
}

TEST_P(SpoolTest, InvalidIdIsRejectedBeforeAnythingIsCreated) {
  const std::string ids[] = {
      "",
      ".",
      "..",
      "a/b",
      "a\\b",
      "a:b",
      "a\"b",
      "line\nfeed",
      std::string("nul\0", 4),
      std::string(129, 'x'),
  };
  for (const auto& id : ids) {
    SCOPED_TRACE("id " + testing::PrintToString(id));
    auto why = validate_listener_id(id);
    ASSERT_FALSE(why.ok());
    std::vector<std::pair<const char*, std::optional<Error>>> results;
    auto error_of = [](const auto& r) -> std::optional<Error> {
      if (r.ok()) return std::nullopt;
      return r.error();
    };
    results.emplace_back("insert", error_of(insert_message(id, "", "b", dir_)));
    results.emplace_back("count", error_of(count_pending(id, dir_)));
    results.emplace_back("drain", error_of(drain_messages(id, dir_)));
    results.emplace_back("meta", error_of(drain_messages_with_meta(id, dir_)));
    results.emplace_back("list", error_of(list_undelivered(id, dir_)));
    for (const auto& [op, error] : results) {
      ASSERT_TRUE(error.has_value()) << op << " accepted the id";
      EXPECT_EQ(error->message, why.error().message) << op;
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << "something was created in the nestory";
  }
}

// A connection kept open must notice that its file was deleted (and maybe
// replaced) by someone else, and write into the file now at the path.
TEST_P(SpoolTest, FollowsSpoolFileDeletedOrReplacedFromOutside) {
  if (GetParam() && !platform::open_files_can_be_deleted()) {
    GTEST_SKIP() << "no connection cache on this platform";
  }
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    const std::string id = replace ? "replaced" : "deleted";
    const fs::path path = spool_path(dir_, id);
    insert(id, "", "before");
    EXPECT_EQ(count(id), 1);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(
          platform::path_from_utf8(platform::path_to_utf8(path) + suffix), ec);
    }
    ASSERT_FALSE(fs::exists(path));

    // The outside writer stays open with its row still in its WAL.
    sqlite::Db outside;
    if (replace) {
      outside = raw_open(path);
      raw_exec(outside, "PRAGMA journal_mode = WAL");
      raw_exec(outside, kMessagesTableSql);
      raw_exec(outside,
               "INSERT INTO messages (from_id, body, created_at) "
               "VALUES ('', 'outside', 0)");
    }
    insert(id, "", "after");

    set_spool_connection_cache_for_testing(false);  // fresh connections
    const std::vector<std::string> expected =
        replace ? std::vector<std::string>{"outside", "after"}
                : std::vector<std::string>{"after"};
    EXPECT_EQ(bodies(list(id)), expected);
    outside.close();
    EXPECT_EQ(bodies(list(id)), expected);
    set_spool_connection_cache_for_testing(GetParam());
  }
}

// ---- Drains that hand rows out before marking them ---------------------------

// Rows "m0", "m1", ... from sender from, inserted in one transaction.
void insert_numbered(const fs::path& dir, const std::string& id,
                     const std::string& from, int n) {
  ASSERT_TRUE(count_pending(id, dir).ok());  // creates the spool
  auto db = raw_open(spool_path(dir, id));
  raw_exec(db, "BEGIN");
  for (int i = 0; i < n; ++i) {
    raw_exec(db,
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
             "deferred) VALUES ('" +
                 from + "', 'm" + std::to_string(i) + "', 0, 0, 0)");
  }
  raw_exec(db, "COMMIT");
}

TEST_P(SpoolTest, DrainMarksEachBatchOnlyAfterHandingItOut) {
  // Two full batches and a short one.
  const int n = static_cast<int>(2 * SpoolDrain::kBatch + 5);
  insert_numbered(dir_, "b", "s", n);
  auto claim = begin_drain("b", dir_, 0ms);
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  ASSERT_EQ(claim->rows().size(), static_cast<std::size_t>(n));

  int handed = 0;
  Status st = claim->deliver([&](const SpoolRow& row) -> Status {
    EXPECT_EQ(row.body, "m" + std::to_string(handed));
    EXPECT_EQ(row.from_id, "s");
    // Everything before this row's batch is marked; the batch itself and
    // the rows after it are still pending.
    const auto batch_start = handed / SpoolDrain::kBatch * SpoolDrain::kBatch;
    EXPECT_EQ(count("b"), n - static_cast<std::int64_t>(batch_start))
        << "while handing out row " << handed;
    ++handed;
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(handed, n);
  EXPECT_EQ(count("b"), 0);
  EXPECT_TRUE(list("b").empty());
}

TEST_P(SpoolTest, AbandonedDrainLeavesTheUnmarkedRowsForTheNextOne) {
  const int n = static_cast<int>(3 * SpoolDrain::kBatch);
  insert_numbered(dir_, "a", "", n);
  const int stop_at = static_cast<int>(SpoolDrain::kBatch + 3);
  {
    auto claim = begin_drain("a", dir_, 0ms);
    ASSERT_TRUE(claim.ok()) << claim.error().message;
    int handed = 0;
    // A process dies after handing out stop_at rows: the callback never
    // returns for the next one. Simulated by a throw caught here.
    try {
      (void)claim->deliver([&](const SpoolRow&) -> Status {
        if (handed == stop_at) throw 1;
        ++handed;
        return {};
      });
    } catch (int) {
    }
  }
  // The first batch was marked; the second was handed out in part only and
  // comes again whole, so nothing is lost and at most a batch is repeated.
  auto rest = drain("a");
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(n - SpoolDrain::kBatch));
  EXPECT_EQ(rest.front(), "m" + std::to_string(SpoolDrain::kBatch));
  EXPECT_EQ(rest.back(), "m" + std::to_string(n - 1));
}

TEST_P(SpoolTest, FailedHandOutKeepsThatRowAndTheRestPending) {
  const int n = static_cast<int>(2 * SpoolDrain::kBatch + 5);
  for (int fail_at : {0, 5, static_cast<int>(SpoolDrain::kBatch),
                      static_cast<int>(SpoolDrain::kBatch) + 3, n - 1}) {
    SCOPED_TRACE("hand-out fails at row " + std::to_string(fail_at));
    const std::string id = "f" + std::to_string(fail_at);
    insert_numbered(dir_, id, "", n);
    {
      auto claim = begin_drain(id, dir_, 0ms);
      ASSERT_TRUE(claim.ok()) << claim.error().message;
      int handed = 0;
      Status st = claim->deliver([&](const SpoolRow&) -> Status {
        if (handed == fail_at) return Error{"the reader is gone"};
        ++handed;
        return {};
      });
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, "the reader is gone");
      EXPECT_EQ(handed, fail_at);
    }
    // What got out is marked; the row that did not, and all after it, wait.
    auto rest = drain(id);
    ASSERT_EQ(rest.size(), static_cast<std::size_t>(n - fail_at));
    EXPECT_EQ(rest.front(), "m" + std::to_string(fail_at));
  }
}

TEST_P(SpoolTest, SecondDrainWaitsForTheFirstAndSeesOnlyWhatItLeft) {
  for (const char* body : {"one", "two"}) insert("c", "", body);
  auto first = begin_drain("c", dir_, 0ms);
  ASSERT_TRUE(first.ok()) << first.error().message;

  auto second = begin_drain("c", dir_, 0ms);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("another drain"), std::string::npos)
      << second.error().message;
  // The atomic drain waits its turn instead of handing the rows out twice.
  std::thread finisher([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(
        first->deliver([](const SpoolRow&) -> Status { return {}; }).ok());
    auto released = std::move(first).value();  // destroyed: lock let go
  });
  auto texts = drain_messages("c", dir_);
  finisher.join();
  ASSERT_TRUE(texts.ok()) << texts.error().message;
  EXPECT_TRUE(texts->empty());
}

TEST_P(SpoolTest, SendersInsertWhileADrainHandsRowsOut) {
  insert("w", "", "queued");
  {
    auto claim = begin_drain("w", dir_, 0ms);
    ASSERT_TRUE(claim.ok()) << claim.error().message;
    Status st = claim->deliver([&](const SpoolRow&) -> Status {
      // A reader that stops reading holds the drain here; an insert from
      // another connection must not wait for it.
      auto start = std::chrono::steady_clock::now();
      auto db = raw_open(spool_path(dir_, "w"));
      raw_exec(db,
               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
               "deferred) VALUES ('', 'late', 0, 0, 0)");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      return {};
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  EXPECT_EQ(drain("w"), (std::vector<std::string>{"late"}));
}

// ---- Watching the spool's files ----------------------------------------------

// Moves the modification times of the spool's files well into the past, as
// if nothing had written them for a while.
void age_spool_files(const fs::path& dir, const std::string& id) {
  for (const char* name : {"spool.db", "spool.db-wal"}) {
    const fs::path p = dir / u8path(id) / u8path(name);
    std::error_code ec;  // the log may not exist
    fs::last_write_time(p, fs::file_time_type::clock::now() - 60s, ec);
  }
}

TEST_P(SpoolTest, WatchSeesChangesFromOutsideAfterASettledDrain) {
  insert("v", "", "first");
  SpoolWatch watch("v", dir_);
  age_spool_files(dir_, "v");
  EXPECT_TRUE(watch.changed()) << "nothing drained yet";
  ASSERT_EQ(drain("v").size(), 1u);
  // The drain's own marks changed the files: look again once they are old.
  watch.drained();
  EXPECT_TRUE(watch.changed());
  age_spool_files(dir_, "v");
  EXPECT_TRUE(watch.changed());
  watch.drained();
  EXPECT_FALSE(watch.changed()) << "files untouched since a settled drain";
  EXPECT_FALSE(watch.changed());

  {
    auto db = raw_open(spool_path(dir_, "v"));
    raw_exec(db,
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
             "deferred) VALUES ('', 'second', 0, 0, 0)");
  }
  EXPECT_TRUE(watch.changed()) << "another connection inserted a row";
  EXPECT_EQ(drain("v"), (std::vector<std::string>{"second"}));
}

TEST_P(SpoolTest, WatchNeverTrustsRecentWritesOrAFailedDrain) {
  insert("r", "", "x");
  SpoolWatch watch("r", dir_);
  ASSERT_TRUE(watch.changed());
  watch.drained();
  // Written just now: a later write in the same clock tick could look the
  // same, so every cycle drains until the files have been still a while.
  EXPECT_TRUE(watch.changed());

  age_spool_files(dir_, "r");
  EXPECT_TRUE(watch.changed());
  // No drained(): the drain after that look failed.
  EXPECT_TRUE(watch.changed());
  watch.drained();
  EXPECT_FALSE(watch.changed());

  // A spool deleted from outside is a change too.
  set_spool_connection_cache_for_testing(false);
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
    std::error_code ec;
    fs::remove(dir_ / u8path("r") / u8path(name), ec);
  }
  set_spool_connection_cache_for_testing(GetParam());
  EXPECT_TRUE(watch.changed());
}

// ---- Concurrent writers and drainers in separate processes ------------------

// args: listener id, writer number, message count, cache on ("1") or off,
// file that receives each insert's time in microseconds, one per line.
ZELK_TEST_CHILD(spool_writer) {
  set_spool_connection_cache_for_testing(args.at(3) == "1");
  const std::string from = "w" + args.at(1);
  const int n = std::stoi(args.at(2));
  const fs::path dir = nestory_dir();
  std::ofstream times(platform::path_from_utf8(args.at(4)), std::ios::binary);
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto st =
        insert_message(args.at(0), from, from + "-" + std::to_string(i), dir);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!st) {
      std::fprintf(stderr, "insert %d: %s\n", i, st.error().message.c_str());
      return 1;
    }
    times << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
          << '\n';
  }
  return times.flush() ? 0 : 2;
}

// args: listener id, output file, stop file, cache on ("1") or off.
// Writes "from\tbody\n" per drained message; after the stop file appears,
// ends at the first drain that finds nothing.
ZELK_TEST_CHILD(spool_drainer) {
  set_spool_connection_cache_for_testing(args.at(3) == "1");
  const fs::path dir = nestory_dir();
  const fs::path stop = platform::path_from_utf8(args.at(2));
  std::ofstream out(platform::path_from_utf8(args.at(1)), std::ios::binary);
  for (;;) {
    const bool stopping = fs::exists(stop);
    auto got = drain_messages_with_meta(args.at(0), dir);
    if (!got) {
      std::fprintf(stderr, "drain: %s\n", got.error().message.c_str());
      return 1;
    }
    for (const auto& m : *got) out << m.from_id << '\t' << m.body << '\n';
    out.flush();
    if (got->empty() && stopping) return out ? 0 : 2;
    // A poll loop drains once per cycle; keep the pace brisk but not a spin
    // that starves the writers of the lock.
    std::this_thread::sleep_for(5ms);
  }
}

// Ends children that are still running when a check fails early.
struct ChildGroup {
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  ~ChildGroup() {
    for (auto& c : children) {
      if (c && !c->wait_for(0ms)) {
        c->kill();
        c->wait_for(10s);
      }
    }
  }
};

TEST_P(SpoolTest, ConcurrentDrainsHandOutEveryMessageExactlyOnce) {
  if (GetParam() && !platform::open_files_can_be_deleted()) {
    GTEST_SKIP() << "no connection cache on this platform";
  }
  // Wine's file locking makes each insert far slower: fewer messages there,
  // the same contention.
  constexpr int kWriters = 8, kPerWriter = test::kWindows ? 150 : 500,
                kDrainers = 2;
  const std::string id = "busy";
  const std::string cache = GetParam() ? "1" : "0";
  const fs::path stop = home_.path() / u8path("stop");
  platform::SpawnOptions options;
  options.set_env = {{"DRAV_HOME", platform::path_to_utf8(home_.path())}};

  auto times_file = [&](int w) {
    return home_.path() / u8path("times" + std::to_string(w));
  };
  ChildGroup drainers, writers;
  std::vector<fs::path> outputs;
  for (int d = 0; d < kDrainers; ++d) {
    outputs.push_back(home_.path() / u8path("drained" + std::to_string(d)));
    auto opts = options;
    opts.stderr_file =
        home_.path() / u8path("drainer" + std::to_string(d) + ".err");
    drainers.children.push_back(
        test::spawn_child("spool_drainer",
                          {id, platform::path_to_utf8(outputs.back()),
                           platform::path_to_utf8(stop), cache},
                          opts));
    ASSERT_TRUE(drainers.children.back());
  }
  for (int w = 0; w < kWriters; ++w) {
    auto opts = options;
    opts.stderr_file =
        home_.path() / u8path("writer" + std::to_string(w) + ".err");
    writers.children.push_back(
        test::spawn_child("spool_writer",
                          {id, std::to_string(w), std::to_string(kPerWriter),
                           cache, platform::path_to_utf8(times_file(w))},
                          opts));
    ASSERT_TRUE(writers.children.back());
  }
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(writers.children[w]->wait_for(240s), 0)
        << "writer " << w << ": "
        << test::read_text(home_.path() /
                           u8path("writer" + std::to_string(w) + ".err"));
  }
  test::write_text(stop, "");
  for (int d = 0; d < kDrainers; ++d) {
    EXPECT_EQ(drainers.children[d]->wait_for(120s), 0)
        << "drainer " << d << ": "
        << test::read_text(home_.path() /
                           u8path("drainer" + std::to_string(d) + ".err"));
  }
  // Lock waits must end in the busy handler, never in SQLITE_BUSY.
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    if (entry.path().extension() != ".err") continue;
    EXPECT_EQ(test::read_text(entry.path()).find("database is locked"),
              std::string::npos)
        << entry.path();
  }

  std::vector<long long> insert_us;
  for (int w = 0; w < kWriters; ++w) {
    std::istringstream lines(test::read_text(times_file(w)));
    for (long long us; lines >> us;) insert_us.push_back(us);
  }
  ASSERT_EQ(insert_us.size(), std::size_t{kWriters} * kPerWriter);
  std::sort(insert_us.begin(), insert_us.end());
  const long long p50 = insert_us[insert_us.size() / 2];
  const long long p99 = insert_us[insert_us.size() * 99 / 100];
  std::printf(
      "insert time with %d writers and %d drainers: p50 %lld us, "
      "p99 %lld us, max %lld us\n",
      kWriters, kDrainers, p50, p99, insert_us.back());
  RecordProperty("insert_p99_us", std::to_string(p99));

  std::map<std::string, int> seen;  // "from\tbody" -> times handed out
  for (const auto& path : outputs) {
    std::istringstream lines(test::read_text(path));
    for (std::string line; std::getline(lines, line);) ++seen[line];
  }
  int missing = 0, repeated = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string from = "w" + std::to_string(w);
      auto it = seen.find(from + "\t" + from + "-" + std::to_string(i));
      if (it == seen.end()) {
        if (++missing <= 5)
          ADD_FAILURE() << "never drained: " << from << "-" << i;
        continue;
      }
      if (it->second != 1 && ++repeated <= 5) {
        ADD_FAILURE() << "drained " << it->second << " times: " << it->first;
      }
      seen.erase(it);
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_TRUE(seen.empty()) << seen.size() << " unexpected lines, e.g. "
                            << (seen.empty() ? "" : seen.begin()->first);
  EXPECT_EQ(count(id), 0);
  EXPECT_TRUE(list(id).empty());
}

}  // namespace
}  // namespace zelk
