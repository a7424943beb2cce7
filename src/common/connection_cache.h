// Long-lived SQLite connections that behave like opening the file anew.
//
// Where an open file can still be deleted or replaced by another process
// (POSIX), one connection per database path is kept open across calls. Before
// every use the file's identity is compared with the one recorded when the
// connection was opened; when the file is gone or replaced, the connection is
// closed and a fresh one opened (recreating the file), so nothing is ever
// written into an unlinked file. Elsewhere (Windows, where an open handle
// would stop other processes deleting the directory) and while the cache is
// disabled, every call opens and closes its own connection.
#pragma once

#include <filesystem>
#include <functional>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace zelk::sqlite {

// Runs op on a connection to db_path, opened with open when none is cached or
// the cached one no longer belongs to the file. A connection whose op failed
// or left a transaction open is not kept. Thread-safe: one op at a time per
// path.
Status with_connection(const std::filesystem::path& db_path,
                       const std::function<Result<Db>()>& open,
                       const std::function<Status(Db&)>& op);

// Turns caching on or off for the whole process (off drops every cached
// connection once no call uses it). On by default.
void set_connection_cache_enabled(bool enabled);

}  // namespace zelk::sqlite
