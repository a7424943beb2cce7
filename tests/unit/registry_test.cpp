/*
 * Checks the table of agents kept in a SQLite file inside a directory the caller passes. Cases
 * write through register_agent and unregister_agent and read back through the two lookups and
 * list_agents; where that is not enough, they open the file directly to plant odd rows or to
 * inspect its schema. The connection cache switch outlives a case, so the fixture sets it first
 * and turns it off at the end. The lookups return an optional and report a missing row, an
 * unusable value and a failed open alike as nullopt, while the other calls return a result with an
 * error message.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/connection_cache.h"
#include "common/sqlite_db.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Must name the file the registry itself opens, or raw_insert would fill a database the lookups
// never read.
fs::path registry_path(const fs::path& dir) {
  return dir / platform::path_from_utf8(".registry");
}

// Writes a row from outside the module, values pasted as SQL literals so
// that any type can be stored.
void raw_insert(const fs::path& dir, const std::string& id,
                const std::string& address_literal,
                const std::string& pid_literal) {
  auto db = sqlite::Db::open(registry_path(dir));
  // A failed ASSERT returns from this helper only; the calling case still goes on to its lookups.
  ASSERT_TRUE(db.ok()) << db.error().message;
  (void)db->set_busy_wait(std::chrono::milliseconds(5000));
  // The first call may find no registry yet, so the table is made here; IF NOT EXISTS lets later
  // calls pass.
  ASSERT_TRUE(db->exec(kAgentsTableSql).ok());
  // The caller's literal decides the stored type: 'many' in quotes is text, 12.5 a real, X'3132' a
  // blob. The id is pasted between quotes, so it must not contain one itself. OR REPLACE lets a
  // case reuse one id.
  std::string sql = "INSERT OR REPLACE INTO agents VALUES ('" + id + "', " +
                    address_literal + ", " + pid_literal + ", 'then')";
  auto st = db->exec(sql.c_str());
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message;
}

// Every case runs with connections kept across calls and with one per call.
class RegistryTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { sqlite::set_connection_cache_enabled(GetParam()); }
  // Closes kept connections before the directory is removed.
  void TearDown() override { sqlite::set_connection_cache_enabled(false); }

  TempDir tmp_;
  // Declared after tmp_, since members are initialized in declaration order and this one reads
  // tmp_.
  const fs::path dir_ = tmp_.path();
};

INSTANTIATE_TEST_SUITE_P(Connections, RegistryTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cached" : "PerCall";
                         });

TEST_P(RegistryTest, FreshRegistryHoldsTheExactTableStatement) {
  std::string expected = "CREATE TABLE IF NOT EXISTS agents (\n";
  for (const char* column :
       {"id TEXT PRIMARY KEY,", "address TEXT NOT NULL,",
        "pid INTEGER NOT NULL,", "started TEXT NOT NULL"}) {
    expected += std::string(12, ' ') + column + "\n";
  }
  expected += std::string(8, ' ') + ")";
  // 36 characters for the first line, 33 + 35 + 34 + 34 for the columns with indent and newline,
  // and 9 for the closing line.
  ASSERT_EQ(expected.size(), 181u);
  EXPECT_EQ(std::strlen(kAgentsTableSql), 181u);
  EXPECT_EQ(kAgentsTableSql, expected);

  // These reads come first on purpose: a lookup in an empty directory has to create the file and
  // table that the checks below inspect.
  EXPECT_EQ(lookup_agent_address("a", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("a", dir_), std::nullopt);
  ASSERT_TRUE(fs::is_regular_file(registry_path(dir_)));

  auto db = sqlite::Db::open(registry_path(dir_));
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto stmt = db->prepare(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = "
      "'agents'");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  auto row = stmt->step();
  ASSERT_TRUE(row.ok() && *row);
  // Kept without its "IF NOT EXISTS", as SQLite stores every CREATE.
  std::string stored = expected;
  // The 14 characters include the trailing space, so a single space is left between TABLE and
  // agents.
  stored.erase(stored.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(stmt->column_text(0), stored);
  // WAL mode persists in the database file, so a separate connection can read it.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok() && mode->step().ok());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_P(RegistryTest, RegisteringAgainReplacesTheRow) {
  // "b" goes in before "a", so the order checked below cannot be mere insertion order.
  ASSERT_TRUE(register_agent("b", "127.0.0.1:1111", dir_).ok());
  ASSERT_TRUE(register_agent("a", "127.0.0.1:2222", dir_).ok());
  ASSERT_TRUE(register_agent("a", "127.0.0.1:3333", dir_).ok());

  EXPECT_EQ(lookup_agent_address("a", dir_), "127.0.0.1:3333");
  EXPECT_EQ(lookup_agent_pid("a", dir_), platform::current_pid());
  auto rows = list_agents(dir_);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "a");  // ordered by id
  EXPECT_EQ((*rows)[0].address, "127.0.0.1:3333");
  EXPECT_EQ((*rows)[0].pid, static_cast<std::int64_t>(platform::current_pid()));
  EXPECT_FALSE((*rows)[0].started.empty());
  EXPECT_EQ((*rows)[1].id, "b");
  EXPECT_EQ((*rows)[1].address, "127.0.0.1:1111");
}

TEST_P(RegistryTest, AddressesReadBackExactly) {
  for (const char* address :
       {"127.0.0.1:1", "127.0.0.1:54321", "127.0.0.1:65535", "::1:8080"}) {
    ASSERT_TRUE(register_agent("x", address, dir_).ok());
    EXPECT_EQ(lookup_agent_address("x", dir_), address);
  }
}

TEST_P(RegistryTest, UnknownAndUnregisteredIdsAreAbsent) {
  ASSERT_TRUE(register_agent("here", "127.0.0.1:4000", dir_).ok());
  EXPECT_EQ(lookup_agent_address("never", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("never", dir_), std::nullopt);

  ASSERT_TRUE(unregister_agent("here", dir_).ok());
  EXPECT_EQ(lookup_agent_address("here", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("here", dir_), std::nullopt);
  // Removing what is not there succeeds.
  EXPECT_TRUE(unregister_agent("here", dir_).ok());
  EXPECT_TRUE(unregister_agent("never", dir_).ok());
  auto rows = list_agents(dir_);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_P(RegistryTest, StoredValuesOfTheWrongKindOrRangeAreAbsent) {
  struct Case {
    const char* address;
    const char* pid;
    std::optional<std::string> want_address;
    std::optional<std::uint32_t> want_pid;
  };
  // A pid counts only as an integer from 0 to 4294967295: both ends read back, while -1 and
  // 4294967296 do not. The column's INTEGER affinity leaves 'many' as text and 12.5 as a real, so
  // both are absent. The columns are judged separately: a bad pid leaves the address readable, and
  // the blob address leaves pid 7 readable.
  const Case cases[] = {
      {"'127.0.0.1:9'", "0", "127.0.0.1:9", 0u},
      {"'127.0.0.1:9'", "4294967295", "127.0.0.1:9", 4294967295u},
      {"'127.0.0.1:9'", "-1", "127.0.0.1:9", std::nullopt},
      {"'127.0.0.1:9'", "4294967296", "127.0.0.1:9", std::nullopt},
      {"'127.0.0.1:9'", "'many'", "127.0.0.1:9", std::nullopt},
      {"'127.0.0.1:9'", "12.5", "127.0.0.1:9", std::nullopt},
      {"X'3132'", "7", std::nullopt, 7u},  // a blob is not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("address ") + c.address + ", pid " + c.pid);
    raw_insert(dir_, "odd", c.address, c.pid);
    EXPECT_EQ(lookup_agent_address("odd", dir_), c.want_address);
    EXPECT_EQ(lookup_agent_pid("odd", dir_), c.want_pid);
  }
}

TEST_P(RegistryTest, UnopenableRegistryFailsWithSqliteText) {
  // SQLite creates a missing file but not missing parent directories, so every open here fails.
  const fs::path missing = dir_ / platform::path_from_utf8("no/such/dir");
  auto reg = register_agent("a", "127.0.0.1:1", missing);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message, "unable to open database file");
  auto unreg = unregister_agent("a", missing);
  ASSERT_FALSE(unreg.ok());
  EXPECT_EQ(unreg.error().message, "unable to open database file");
  EXPECT_FALSE(list_agents(missing).ok());
  EXPECT_EQ(lookup_agent_address("a", missing), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("a", missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
}

// A registry deleted from outside (a cleaned-up home) is recreated by the
// next call, never written into the unlinked file.
TEST_P(RegistryTest, DeletedRegistryIsRecreated) {
  // A kept connection still has the file open during the removal below, so the cached run needs a
  // platform that allows this.
  if (GetParam() && !platform::open_files_can_be_deleted()) {
    GTEST_SKIP() << "no connection cache on this platform";
  }
  ASSERT_TRUE(register_agent("old", "127.0.0.1:1", dir_).ok());
  // Recent commits may exist only in the -wal file, so the companions go too. The error_code
  // overload keeps a failed removal from throwing.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(platform::path_from_utf8(
                   platform::path_to_utf8(registry_path(dir_)) + suffix),
               ec);
  }
  EXPECT_EQ(lookup_agent_address("old", dir_), std::nullopt);
  ASSERT_TRUE(register_agent("new", "127.0.0.1:2", dir_).ok());
  // A kept connection to the unlinked file would still find a row written there; only a newly
  // opened one proves that "new" is in the file at the path.
  sqlite::set_connection_cache_enabled(false);  // a fresh connection
  EXPECT_EQ(lookup_agent_address("new", dir_), "127.0.0.1:2");
  EXPECT_EQ(lookup_agent_address("old", dir_), std::nullopt);
}

}  // namespace
}  // namespace zelk
