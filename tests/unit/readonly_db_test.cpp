// Reading a WAL database without creating or changing any file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "common/readonly_db.h"
#include "common/sqlite_db.h"
#include "test_support.h"

namespace zelk::sqlite {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Opens (creating) a WAL database holding one row per call of add().
class Writer {
 public:
  explicit Writer(const fs::path& path) {
    auto db = Db::open(path);
    EXPECT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    EXPECT_TRUE(db_.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));
  }
  void add(int x) {
    EXPECT_TRUE(
        db_.exec(("INSERT INTO t VALUES (" + std::to_string(x) + ")").c_str()));
  }
  void close() { db_.close(); }

 private:
  Db db_;
};

// Reads every row of t.
Status read_rows(const fs::path& path, std::vector<std::int64_t>* rows,
                 bool* found) {
  return read_without_changes(
      path,
      [&](Db& db) -> Status {
        rows->clear();
        auto stmt = db.prepare("SELECT x FROM t ORDER BY x");
        if (!stmt) return stmt.error();
        for (;;) {
          auto more = stmt->step();
          if (!more) return more.error();
          if (!*more) return {};
          rows->push_back(stmt->column_int64(0));
        }
      },
      found);
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(platform::path_to_utf8(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadWithoutChanges, MissingDatabaseIsNotFoundAndNotCreated) {
  TempDir dir;
  std::vector<std::int64_t> rows;
  bool found = true;
  ASSERT_TRUE(read_rows(dir.path() / "none.db", &rows, &found));
  EXPECT_FALSE(found);
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(ReadWithoutChanges, ReadsTheLogOfAnOpenWriterAndLeavesItsFilesAlone) {
  TempDir dir;
  const fs::path path = dir.path() / "live.db";
  Writer writer(path);
  writer.add(1);
  writer.add(2);
  const auto names = listing(dir.path());
  ASSERT_EQ(names, (std::vector<std::string>{"live.db", "live.db-shm",
                                             "live.db-wal"}));
  // The -shm is not compared here: connections of one process share its
  // mapping, so this reader uses the writer's. The black-box tests read
  // from another process and check it byte for byte.
  const std::string wal = test::read_text(dir.path() / "live.db-wal");

  std::vector<std::int64_t> rows;
  bool found = false;
  ASSERT_TRUE(read_rows(path, &rows, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(listing(dir.path()), names);
  EXPECT_TRUE(test::read_text(dir.path() / "live.db-wal") == wal);

  // The writer goes on, and the next read sees its new row.
  writer.add(3);
  ASSERT_TRUE(read_rows(path, &rows, &found));
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(ReadWithoutChanges, ReadsAClosedDatabaseWithoutCreatingItsLog) {
  TempDir dir;
  const fs::path path = dir.path() / "closed.db";
  Writer writer(path);
  writer.add(7);
  writer.close();
  ASSERT_EQ(listing(dir.path()), (std::vector<std::string>{"closed.db"}));
  auto before = platform::file_state(path);

  std::vector<std::int64_t> rows;
  bool found = false;
  ASSERT_TRUE(read_rows(path, &rows, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(rows, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"closed.db"}));
  EXPECT_EQ(platform::file_state(path), before);
}

TEST(ReadWithoutChanges, ALogWithoutSharedMemoryIsAnErrorAndStaysSo) {
  TempDir dir;
  const fs::path live = dir.path() / "live.db";
  Writer writer(live);
  writer.add(1);
  // The state a crash can leave: the database and its log, no -shm.
  const fs::path copy_dir = dir.path() / "copy";
  fs::create_directories(copy_dir);
  test::write_text(copy_dir / "c.db", test::read_text(live));
  test::write_text(copy_dir / "c.db-wal",
                   test::read_text(dir.path() / "live.db-wal"));

  std::vector<std::int64_t> rows;
  bool found = false;
  Status st = read_rows(copy_dir / "c.db", &rows, &found);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("shared-memory"), std::string::npos)
      << st.error().message;
  EXPECT_EQ(listing(copy_dir), (std::vector<std::string>{"c.db", "c.db-wal"}));
}

TEST(ReadWithoutChanges, ALogWhoseSharedMemoryWentFirstIsReadOnceItIsGone) {
  TempDir dir;
  const fs::path path = dir.path() / "closing.db";
  Writer writer(path);
  writer.add(7);
  writer.close();
  // A closing writer's last step: the -shm is removed, the log not yet.
  const fs::path wal = dir.path() / "closing.db-wal";
  test::write_text(wal, "stale log");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    std::error_code ec;
    fs::remove(wal, ec);
  });

  std::vector<std::int64_t> rows;
  bool found = false;
  Status st = read_rows(path, &rows, &found);
  closer.join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(rows, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"closing.db"}));
}

TEST(FileUri, EncodesEverythingButUnreservedCharacters) {
  if (test::kWindows) {
    EXPECT_EQ(file_uri(platform::path_from_utf8("C:\\a b\\x%.db"), "q=1"),
              "file:///C:/a%20b/x%25.db?q=1");
    // The extended-length form, given or needed, reaches the system with its
    // backslashes, escaped like its '?'.
    EXPECT_EQ(file_uri(platform::path_from_utf8("\\\\?\\C:\\a b\\x.db"), "q=1"),
              "file:%5C%5C%3F%5CC%3A%5Ca%20b%5Cx.db?q=1");
    const std::string tail(300, 'x');
    EXPECT_EQ(
        file_uri(platform::path_from_utf8("C:\\" + tail + "\\s.db"), "q=1"),
        "file:%5C%5C%3F%5CC%3A%5C" + tail + "%5Cs.db?q=1");
    EXPECT_EQ(file_uri(platform::path_from_utf8("\\\\srv\\share\\" + tail), ""),
              "file:%5C%5C%3F%5CUNC%5Csrv%5Cshare%5C" + tail);
  } else {
    EXPECT_EQ(file_uri("/tmp/a b/x%?#\xc3\xa9.db", "immutable=1"),
              "file:///tmp/a%20b/x%25%3F%23%C3%A9.db?immutable=1");
    EXPECT_EQ(file_uri("/plain/path-1_2.~db", ""),
              "file:///plain/path-1_2.~db");
    EXPECT_EQ(file_uri("/tmp/back\\slash.db", ""),
              "file:///tmp/back%5Cslash.db");
  }
}

}  // namespace
}  // namespace zelk::sqlite
