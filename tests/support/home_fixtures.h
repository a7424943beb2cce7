// Fixtures for black-box tests of the commands that read a home: a snapshot
// of every file below it, and registry rows written as another process
// would have left them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk::test {

// Every file below a directory with its bytes and write time, to tell
// whether a command changed anything.
using Snapshot = std::map<std::string, std::pair<std::string, std::int64_t>>;
inline Snapshot snapshot(const fs::path& root) {
  Snapshot files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto state = platform::file_state(it->path());
    std::string rel =
        platform::path_to_utf8(it->path().lexically_relative(root));
    if (it->is_directory()) {
      files[rel] = {"<dir>", 0};
    } else {
      files[rel] = {read_text(it->path()), state ? state->mtime_ns : -1};
    }
  }
  return files;
}

// The files that differ between two snapshots, for failure messages.
inline std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out += "removed " + name + "; ";
    } else if (it->second.first != value.first) {
      out += "rewrote " + name + "; ";
    } else if (it->second.second != value.second) {
      out += "touched " + name + "; ";
    }
  }
  for (const auto& [name, _] : after) {
    if (!before.count(name)) out += "created " + name + "; ";
  }
  return out;
}

// Adds a registry row as a listener that has since died would have left it.
inline void put_agent_row(const fs::path& registry, const std::string& id,
                          const std::string& address, std::int64_t pid) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::path_to_utf8(registry).c_str(), &db),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT OR REPLACE INTO agents (id, address, "
                               "pid, started) VALUES (?1, ?2, ?3, 'then')",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, address.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, pid);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A row in the registry below nestory, which is made first if need be.
inline void put_agent_row_below(const fs::path& nestory, const std::string& id,
                                const std::string& address, std::int64_t pid) {
  fs::create_directories(nestory);
  (void)lookup_agent_pid(id, nestory);  // creates the registry's table
  put_agent_row(registry_in(nestory), id, address, pid);
}

// A session record of id in perch naming pid, as an ended listener leaves
// it.
inline void put_record(const fs::path& perch, const std::string& id,
                       std::uint32_t pid) {
  fs::create_directories(perch);
  write_text(PerchLayout(perch).info_json(),
             "{\"zelk_id\":\"" + id +
                 "\",\"started\":\"2025-01-01 00:00:00 PT\","
                 "\"mode\":\"msg\",\"pid\":" +
                 std::to_string(pid) +
                 ",\"session_id\":\"s\",\"state\":\"listener\"}");
}

// A black-box test of the commands that read or change a home.
class HomeCommandTest : public BlackBoxTest {
 protected:
  void TearDown() override { platform::unset_env("DRAV_HOME"); }

  // Makes this process use the same home, for checks through the modules.
  void use_home_here() {
    std::string err;
    platform::set_env("DRAV_HOME", platform::path_to_utf8(home_), &err);
  }
  // A command's --json output; a failure when it is not JSON.
  static nlohmann::json parsed(const RunResult& r) {
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }
};

}  // namespace zelk::test
