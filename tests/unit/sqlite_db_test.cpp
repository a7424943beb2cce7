/*
 * Checks the SQLite helpers against real database files as well as by comparing path strings. The
 * path tests pin down the exact name handed to SQLite, then open a database under a very long path
 * to show that the name works. The remaining tests open databases in temporary directories and
 * read settings and rows back through SQL, so they see what SQLite itself reports. Those on shared
 * databases go through first_text, which turns a failure into text that the expectation then
 * prints.
 */
#include "common/sqlite_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::kWindows;
namespace fs = std::filesystem;

using test::u8path;

// Only names with neither a root name nor a root directory get "./"; on
// Windows "\drav" and "D:drav" are relative to the drive, not to the current
// directory, and must reach SQLite unchanged.
TEST(SqliteFilename, DotSlashOnlyForPlainlyRelativeNames) {
  struct Case {
    std::string name, want_posix, want_windows;
  };
  // The two expected columns differ because backslash and colon are ordinary filename characters
  // on POSIX: there "\drav\spool.db" is one relative name and gets "./", while Windows reads a
  // root directory in it.
  const std::vector<Case> cases = {
      {"spool.db", "./spool.db", "./spool.db"},
      {"sub\\spool.db", "./sub\\spool.db", "./sub\\spool.db"},
      {"\\drav\\spool.db", "./\\drav\\spool.db", "\\drav\\spool.db"},
      {"D:drav\\spool.db", "./D:drav\\spool.db", "D:drav\\spool.db"},
      {"/abs/spool.db", "/abs/spool.db", "/abs/spool.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite::sqlite_filename(u8path(c.name)),
              kWindows ? c.want_windows : c.want_posix)
        << c.name;
  }
}

TEST(SqliteFilename, LongPathsComeInTheFormTheSystemOpens) {
  test::TempDir tmp;
  fs::path p = tmp.path();
  // Each pass adds a separator and 40 bytes, so the loop ends between 300 and 340 bytes, beyond
  // the classic 260-character Windows limit, while each single name stays short enough for the
  // file system.
  while (platform::path_to_utf8(p).size() < 300)
    p /= u8path(std::string(40, 'd'));
  p /= u8path("spool.db");
  EXPECT_EQ(sqlite::sqlite_filename(p),
            platform::path_to_utf8(platform::long_path(p)));
  if (kWindows) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(sqlite::sqlite_filename(p).rfind("\\\\?\\", 0), 0u);
  }

  // And SQLite opens it there.
  std::string err;
  ASSERT_TRUE(platform::create_private_directories(p.parent_path(), &err))
      << err;
  {
    // The inner block ends the connection's life before the file is removed; Windows won't delete
    // a database that SQLite still has open.
    auto db = sqlite::Db::open(p);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);").ok());
  }
  EXPECT_TRUE(platform::entry_exists(p));
  EXPECT_TRUE(platform::remove_file(p, &err)) << err;
  // Goes from the deepest directory upwards, so each one is empty when its turn comes, and stops
  // short of the directory that tmp owns.
  for (fs::path d = p.parent_path(); d != tmp.path(); d = d.parent_path()) {
    ASSERT_TRUE(platform::remove_directory(d, &err)) << err;
  }
}

std::string first_text(sqlite::Db& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return "error: " + stmt.error().message;
  auto row = stmt->step();
  if (!row) return "error: " + row.error().message;
  return *row ? stmt->column_text(0) : "no row";
}

TEST(OpenShared, LogModeSyncAndSchemaOrTheSchemaError) {
  test::TempDir dir;
  auto db = sqlite::open_shared(dir.path() / "shared.db",
                                "CREATE TABLE IF NOT EXISTS t (x)");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(first_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(first_text(*db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(first_text(*db, "SELECT count(*) FROM t"), "0");

  auto bad = sqlite::open_shared(dir.path() / "bad.db", "CREATE TABLE (");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos)
      << bad.error().message;
}

TEST(OpenShared, SyncedRunsItsCommitsAtFullThenGoesBackToNormal) {
  test::TempDir dir;
  auto db = sqlite::open_shared(dir.path() / "shared.db",
                                "CREATE TABLE IF NOT EXISTS t (x)");
  ASSERT_TRUE(db) << db.error().message;
  std::string inside;
  Status st = sqlite::synced(*db, [&]() -> Status {
    // Read from inside the operation, because the level is 1 both before and after and only here
    // can the raised value be seen.
    inside = first_text(*db, "PRAGMA synchronous");
    return db->exec("INSERT INTO t VALUES (1)");
  });
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(inside, "2");                                  // FULL
  EXPECT_EQ(first_text(*db, "PRAGMA synchronous"), "1");  // NORMAL
  // The op's failure comes back, and the level is restored after it too.
  Status failed = sqlite::synced(*db, [&]() -> Status {
    return db->exec("INSERT INTO nowhere VALUES (1)");
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("no such table"), std::string::npos)
      << failed.error().message;
  EXPECT_EQ(first_text(*db, "PRAGMA synchronous"), "1");
}

TEST(HasTable, OnlyATableOfThatName) {
  test::TempDir dir;
  auto db = sqlite::Db::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error().message;
  auto fresh = sqlite::has_table(*db, "messages");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(*fresh);
  ASSERT_TRUE(
      db->exec("CREATE TABLE messages (x); CREATE VIEW agents AS "
               "SELECT 1; CREATE INDEX message ON messages(x)"));
  // The view and the index share the schema table with "messages", so a lookup by name alone would
  // wrongly find them. An empty name must give false, not an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"messages", true}, {"agents", false}, {"message", false}, {"", false}};
  for (const auto& [name, want] : cases) {
    auto got = sqlite::has_table(*db, name);
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    EXPECT_EQ(*got, want) << name;
  }
}

}  // namespace
}  // namespace zelk
