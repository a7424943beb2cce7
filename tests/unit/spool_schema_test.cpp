// The spool's schema across versions: spools made by older versions are
// brought up to date and keep every row; what a spool lacks is read from its
// schema, and no version number is ever stored; read-only queries change
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "raw_db.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::raw_exec;
using test::raw_int;
using test::raw_open;
using test::ScopedHome;
using test::u8path;

// The index statements every version since the indexes came has run.
constexpr const char* kIndexesSql =
    "CREATE INDEX messages_undelivered ON messages(id) WHERE delivered = 0;"
    "CREATE INDEX messages_expiry ON messages(created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0;";

// Without the connection cache, so that every operation opens the spool.
class SpoolSchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    set_spool_connection_cache_for_testing(false);
    // Asked for only now, when home_ is already in place, because nestory_dir() takes no argument
    // and follows the current home.
    dir_ = nestory_dir();
  }

  fs::path spool(const std::string& id) {
    return dir_ / u8path(id) / u8path("spool.db");
  }
  // A spool made the way an older version left it, by its SQL.
  void make(const std::string& id, const std::string& sql) {
    // SQLite does not create parent directories, so the listener's directory has to exist before
    // the open.
    fs::create_directories(spool(id).parent_path());
    // This handle closes when make returns. As the last connection it moves the log into spool.db
    // and removes it, which the read-only test needs when it compares the file's bytes.
    auto db = raw_open(spool(id));
    raw_exec(db, "PRAGMA journal_mode = WAL");
    raw_exec(db, sql);
  }
  std::int64_t query(const std::string& id, const std::string& sql) {
    // A raw connection looks at the spool without the upgrade that count_pending would set off, so
    // a check cannot repair what it is checking.
    auto db = raw_open(spool(id));
    return raw_int(db, sql);
  }
  std::int64_t version(const std::string& id) {
    return query(id, "PRAGMA user_version");
  }
  std::int64_t indexes(const std::string& id) {
    return query(id,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                 "name IN ('messages_undelivered', 'messages_expiry')");
  }
  // Also serves as the trigger for an upgrade, since count_pending opens the spool. A failure
  // gives -1, which no real count can equal.
  std::int64_t pending(const std::string& id) {
    auto n = count_pending(id, dir_);
    EXPECT_TRUE(n.ok()) << n.error().message;
    return n.ok() ? *n : -1;
  }

  ScopedHome home_;
  fs::path dir_;
};

TEST_F(SpoolSchemaTest, OlderSpoolsAreUpgradedOnceAndKeepEveryRow) {
  struct Case {
    const char* what;
    std::string sql;
    // rows counts everything stored, pending only what is neither delivered nor deferred. drained
    // holds the expected texts, with a sender line before the body unless from_id is empty.
    std::int64_t rows, pending;
    std::vector<std::string> drained;
  };
  // The table statement carries no semicolon of its own, and more SQL is appended to it.
  const std::string with_all_columns = std::string(kMessagesTableSql) + ";";
  const Case cases[] = {
      {"no delivered or deferred column",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
       "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT "
       "NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
       "INSERT INTO messages (from_id, body, created_at) "
       "VALUES ('p', 'one', 1), ('', 'two', 2)",
       2,
       2,
       {"__REPLY_TO__:p\none", "two"}},
      {"no deferred column",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
       "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT "
       "NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT "
       "NULL DEFAULT 0);"
       "INSERT INTO messages (from_id, body, created_at, delivered) "
       "VALUES ('p', 'seen', 1, 1), ('q', 'new', 2, 0)",
       2,
       1,
       {"__REPLY_TO__:q\nnew"}},
      {"every column and index, no version recorded",
       with_all_columns + kIndexesSql +
           "INSERT INTO messages (from_id, body, created_at, deferred) "
           "VALUES ('p', 'held', 1, 1), ('', 'free', 2, 0)",
       2,
       1,
       {"free"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own spool, old1 to old3, so no upgrade can profit from an earlier one.
    const std::string id = "old" + std::to_string(++n);
    make(id, c.sql);

    // Has to precede the schema checks: this open adds what is missing. In the second case 'seen'
    // is already delivered, so 1 of 2 rows is pending; in the third 'held' is deferred, again
    // leaving 1.
    EXPECT_EQ(pending(id), c.pending);
    EXPECT_EQ(version(id), 0);
    EXPECT_EQ(query(id, "SELECT COUNT(*) FROM messages"), c.rows);
    EXPECT_EQ(query(id,
                    "SELECT COUNT(*) FROM pragma_table_info('messages') "
                    "WHERE name IN ('delivered', 'deferred')"),
              2);
    EXPECT_EQ(indexes(id), 2);
    // Opens the spool once more. SQLite refuses to add a column that already exists, so success
    // here also shows that the upgrade is not repeated.
    auto drained = drain_messages(id, dir_);
    ASSERT_TRUE(drained.ok()) << drained.error().message;
    EXPECT_EQ(*drained, c.drained);
    // Draining marks rows as delivered and deletes none, so the total stays the same.
    EXPECT_EQ(query(id, "SELECT COUNT(*) FROM messages"), c.rows);
  }
}

TEST_F(SpoolSchemaTest, WhatTheSchemaLacksIsAddedAtTheNextOpen) {
  ASSERT_TRUE(insert_message("cur", "p", "one", dir_).ok());
  ASSERT_EQ(indexes("cur"), 2);
  for (const char* index : {"messages_expiry", "messages_undelivered"}) {
    SCOPED_TRACE(index);
    {
      // The inner scope closes this connection before the spool is opened again.
      auto db = raw_open(spool("cur"));
      raw_exec(db, std::string("DROP INDEX ") + index);
    }
    // Still 1, because the raw query repairs nothing; the next call opens the spool properly and
    // brings the count back to 2, ready for the next round.
    ASSERT_EQ(indexes("cur"), 1);
    EXPECT_EQ(pending("cur"), 1);
    EXPECT_EQ(indexes("cur"), 2);
  }
  // A version number another program recorded is neither read nor changed.
  {
    auto db = raw_open(spool("cur"));
    raw_exec(db, "PRAGMA user_version = 7");
  }
  EXPECT_EQ(pending("cur"), 1);
  EXPECT_EQ(version("cur"), 7);
}

TEST_F(SpoolSchemaTest, ReadOnlyQueriesOfAnOlderSpoolChangeNothing) {
  make("ro", std::string(kMessagesTableSql) + ";" + kIndexesSql +
                 "INSERT INTO messages (from_id, body, created_at, delivered) "
                 "VALUES ('p', 'seen', 1, 1), ('q', 'waiting', 2, 0)");
  const fs::path file = spool("ro");
  const std::string before = test::read_text(file);
  // Both snapshots are taken before the first query, so a write by either query would show against
  // them.
  const auto state = platform::file_state(file);

  // The two queries split the rows by their mark: the inbox gives the undelivered 'waiting', the
  // history the delivered 'seen'.
  auto inbox = read_inbox("ro", dir_, now_secs());
  ASSERT_TRUE(inbox.ok()) << inbox.error().message;
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].body, "waiting");
  auto history = read_history("ro", dir_, now_secs(), {});
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].body, "seen");

  EXPECT_EQ(test::read_text(file), before);
  EXPECT_EQ(platform::file_state(file), state);
  // Reading a WAL database normally creates these companion files, so the queries must leave none
  // behind.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  // Comes last because query() opens an ordinary connection, which may itself create the files
  // just checked for.
  EXPECT_EQ(version("ro"), 0);
}

}  // namespace
}  // namespace zelk
