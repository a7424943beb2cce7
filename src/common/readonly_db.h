// Reading an SQLite database in WAL mode without creating or changing any
// file, for commands that only look.
#pragma once

#include <filesystem>
#include <functional>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace zelk::sqlite {

// Runs op on a read-only connection to db_path and sets *found; when no
// database file is there, op is not run and *found is false.
//
// A plain read-only open of a WAL database creates the "-wal" and "-shm"
// companions when they are missing, so the way in depends on them:
// - both present (a writer has the database open): SQLITE_OPEN_READONLY
//   with readonly_shm, which reads the log too without writing a read mark
//   into the -shm; no checkpoint on close, so nothing is written or removed.
// - no "-wal": every commit is in the main file, which is read as immutable
//   (no locks, no companions). A writer that opens it meanwhile changes the
//   file or creates the log; the read is then repeated the other way.
// - a "-wal" without "-shm" (left by a crash): an error, since reading it
//   would create the "-shm"; the next writer recovers the log.
Status read_without_changes(const std::filesystem::path& db_path,
                            const std::function<Status(Db&)>& op, bool* found);

// "file:" URI of a path with every byte outside the unreserved set
// percent-encoded, and the given query. On Windows the path is the one the
// writers open (long_path), with "/" separators, except that a path with the
// \\?\ or \\.\ prefix keeps its backslashes, escaped.
std::string file_uri(const std::filesystem::path& path,
                     const std::string& query);

}  // namespace zelk::sqlite
