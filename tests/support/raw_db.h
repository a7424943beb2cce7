// A database as an outside process sees it: opened and queried directly,
// past the module that owns it, each failure a test failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/sqlite_db.h"
#include "platform/platform.h"

namespace zelk::test {

// A failed open is reported here and yields a default Db. The query helpers check is_open() first,
// so they do not report the same failure again.
inline sqlite::Db raw_open(const std::filesystem::path& path) {
  auto db = sqlite::Db::open(path);
  if (!db) {
    ADD_FAILURE() << "open " << platform::path_to_utf8(path) << ": "
                  << db.error().message;
    return {};
  }
  (void)db->set_busy_wait(std::chrono::milliseconds(5000));
  return std::move(*db);
}

// A failing statement does not stop the test; later statements still run.
inline void raw_exec(sqlite::Db& db, const std::string& sql) {
  auto st = db.exec(sql.c_str());
  EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message;
}

// Only a failed prepare is a test failure here. A failed step or a missing row just gives nullopt,
// so a caller can check that a row is absent.
inline std::optional<std::string> raw_text(sqlite::Db& db,
                                           const std::string& sql) {
  if (!db.is_open()) return std::nullopt;
  auto stmt = db.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return std::nullopt;
  }
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

// Unlike raw_text(), treats a missing row as a test failure. A stored -1 looks the same as the
// error value, apart from the reported failure.
inline std::int64_t raw_int(sqlite::Db& db, const std::string& sql) {
  if (!db.is_open()) return -1;
  auto stmt = db.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return -1;
  }
  auto row = stmt->step();
  if (!row || !*row) {
    ADD_FAILURE() << sql << ": no row";
    return -1;
  }
  return stmt->column_int64(0);
}

}  // namespace zelk::test
