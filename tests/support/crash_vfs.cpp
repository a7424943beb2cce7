/*
 * Passes each file call on to the wrapped VFS and, before a change lands, saves the blocks it will
 * overwrite in one process-wide State, keyed by path. A successful sync discards that path's
 * record, so a record holds just what changed since. After cut() the changing calls return success
 * without acting; power_on() then reopens each path that still has a record, straight through the
 * wrapped VFS, and writes the saved blocks back. One mutex covers the records, the off switch and
 * the counters. The expected order is construct, open connections, cut, close them, power_on.
 */
#include "crash_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "common/sqlite_db.h"

namespace zelk::test {

namespace {

constexpr sqlite3_int64 kBlock = 512;

// What a file held on disk at its last sync, as far as writes since then
// replaced it.
struct Unsynced {
  // The size when the record was started, which is before the first change since the sync; undo()
  // cuts the file back to it.
  sqlite3_int64 synced_size = 0;
  // Block index -> its bytes before the first write since the sync touched
  // it (shorter than a block, or empty, where the file ended).
  std::map<sqlite3_int64, std::string> before;
};

// A sync clears only the unsynced part; open_flags stay, because undo() needs them to reopen the
// file.
struct PathState {
  int open_flags = 0;
  std::optional<Unsynced> unsynced;
};

// The mutex guards the paths, the switch and the counters. The vfs and base members are set once
// at registration and then read without it. Handles opened under the same name share one
// PathState.
struct State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::mutex mu;
  std::map<std::string, PathState> paths;
  bool off = false;
  std::int64_t syncs = 0;
  std::int64_t undone = 0;
};

State& state() {
  // SQLite keeps a pointer to the vfs member once it is registered, so this object must never move
  // or be rebuilt.
  static State s;
  return s;
}

// SQLite's file object, followed in the same allocation by the wrapped
// VFS's own.
struct CrashFile {
  // Must stay the first member: SQLite hands back a pointer to it, which path_of() casts to the
  // whole CrashFile.
  sqlite3_file io;
  const char* path;  // null for files that vanish on close
};

// Rounds the header size up to a multiple of 16 so the wrapped object is aligned: 16 bytes stay
// 16, 17 would become 32.
constexpr int kRealOffset =
    static_cast<int>((sizeof(CrashFile) + 15) / 16 * 16);

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) +
                                         kRealOffset);
}

const char* path_of(sqlite3_file* f) {
  return reinterpret_cast<CrashFile*>(f)->path;
}

sqlite3_int64 size_of(sqlite3_file* file) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return 0;
  return size;
}

// The file's unsynced record, started with the size it has now.
Unsynced& unsynced_of(State& s, const char* path, sqlite3_file* file) {
  // Only the first call after a sync measures the file, so callers must come here before they
  // change it; later calls return the record with its size untouched.
  auto& entry = s.paths[path].unsynced;
  if (!entry) entry = Unsynced{size_of(file), {}};
  return *entry;
}

// Keeps the bytes of blocks [first, last] that are not kept yet.
void keep_before(Unsynced& u, sqlite3_file* file, sqlite3_int64 first,
                 sqlite3_int64 last) {
  const sqlite3_int64 size = size_of(file);
  for (sqlite3_int64 b = first; b <= last; ++b) {
    // The first copy wins. Saving again after a second write would replace the synced bytes with
    // unsynced ones.
    if (u.before.count(b)) continue;
    // With a size of 1000, block 1 gives 1000 - 512 = 488 bytes, and block 2 gives -24, clamped to
    // an empty string.
    const sqlite3_int64 len =
        std::clamp<sqlite3_int64>(size - b * kBlock, 0, kBlock);
    std::string bytes(static_cast<std::size_t>(len), '\0');
    if (len > 0) {
      (void)file->pMethods->xRead(file, bytes.data(), static_cast<int>(len),
                                  b * kBlock);
    }
    u.before.emplace(b, std::move(bytes));
  }
}

// ---- io methods -------------------------------------------------------------

int x_close(sqlite3_file* f) {
  // The path's record stays in State, since power_on() works after the connections have closed.
  sqlite3_file* r = real(f);
  return r->pMethods->xClose(r);
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  sqlite3_file* r = real(f);
  return r->pMethods->xRead(r, buf, amount, offset);
}

int x_write(sqlite3_file* f, const void* buf, int amount,
            sqlite3_int64 offset) {
  State& s = state();
  // Held across both the save and the write, so no other write can slip in between and be saved as
  // old content.
  std::lock_guard lock(s.mu);
  if (s.off) return SQLITE_OK;
  sqlite3_file* r = real(f);
  if (const char* path = path_of(f); path && amount > 0) {
    // Both block numbers are inclusive: 100 bytes at offset 1000 end at byte 1099 and touch blocks
    // 1 and 2.
    keep_before(unsynced_of(s, path, r), r, offset / kBlock,
                (offset + amount - 1) / kBlock);
  }
  return r->pMethods->xWrite(r, buf, amount, offset);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.off) return SQLITE_OK;
  sqlite3_file* r = real(f);
  if (const char* path = path_of(f)) {
    const sqlite3_int64 now = size_of(r);
    if (size < now) {
      // Saves the block that is cut in part as well as those that vanish: going from 2000 to 600
      // bytes keeps blocks 1 to 3.
      keep_before(unsynced_of(s, path, r), r, size / kBlock,
                  (now - 1) / kBlock);
    }
  }
  return r->pMethods->xTruncate(r, size);
}

int x_sync(sqlite3_file* f, int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.off) return SQLITE_OK;
  sqlite3_file* r = real(f);
  int rc = r->pMethods->xSync(r, flags);
  // A failed sync leaves the record in place, so those writes still count as not on disk.
  if (rc == SQLITE_OK) {
    ++s.syncs;
    if (const char* path = path_of(f)) s.paths[path].unsynced.reset();
  }
  return rc;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = real(f);
  return r->pMethods->xFileSize(r, size);
}

int x_lock(sqlite3_file* f, int level) {
  sqlite3_file* r = real(f);
  return r->pMethods->xLock(r, level);
}

int x_unlock(sqlite3_file* f, int level) {
  sqlite3_file* r = real(f);
  return r->pMethods->xUnlock(r, level);
}

int x_check_reserved(sqlite3_file* f, int* out) {
  sqlite3_file* r = real(f);
  return r->pMethods->xCheckReservedLock(r, out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = real(f);
  if (op == SQLITE_FCNTL_SIZE_HINT) {
    // The wrapped VFS may grow the file itself, past x_write.
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.off) return SQLITE_OK;
    // Saves no blocks, as growth replaces no bytes; noting the size beforehand is enough for
    // undo() to cut the growth off.
    if (const char* path = path_of(f)) (void)unsynced_of(s, path, r);
  }
  return r->pMethods->xFileControl(r, op, arg);
}

int x_sector_size(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xSectorSize(r);
}

int x_device_characteristics(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods->xDeviceCharacteristics(r);
}

// The wal-index (-shm) is memory that SQLite rebuilds from the log when the
// first connection opens it again; it passes through.
int x_shm_map(sqlite3_file* f, int page, int page_size, int extend,
              void volatile** out) {
  sqlite3_file* r = real(f);
  return r->pMethods->xShmMap(r, page, page_size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = real(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  r->pMethods->xShmBarrier(r);
}

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* r = real(f);
  return r->pMethods->xShmUnmap(r, delete_flag);
}

// Version 2: no xFetch, so SQLite never reads through a memory map that
// would bypass x_read.
const sqlite3_io_methods kMethods = {2,
                                     x_close,
                                     x_read,
                                     x_write,
                                     x_truncate,
                                     x_sync,
                                     x_file_size,
                                     x_lock,
                                     x_unlock,
                                     x_check_reserved,
                                     x_file_control,
                                     x_sector_size,
                                     x_device_characteristics,
                                     x_shm_map,
                                     x_shm_lock,
                                     x_shm_barrier,
                                     x_shm_unmap,
                                     nullptr,
                                     nullptr};

// ---- VFS methods ------------------------------------------------------------

sqlite3_vfs* base(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
           int* out_flags) {
  auto* file = reinterpret_cast<CrashFile*>(f);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so it must be null
  // until there is something to close.
  file->io.pMethods = nullptr;
  file->path = nullptr;
  sqlite3_file* r = real(f);
  int rc = base(vfs)->xOpen(base(vfs), name, r, flags, out_flags);
  // Tests the methods rather than rc: a failed open that did set them still has to be closed
  // through the wrapper.
  if (!r->pMethods) return rc;
  file->io.pMethods = &kMethods;
  if (name && !(flags & SQLITE_OPEN_DELETEONCLOSE)) {
    State& s = state();
    std::lock_guard lock(s.mu);
    // The pointer is kept without a copy; SQLite keeps the name valid until the file is closed.
    file->path = name;
    // Without CREATE, the reopening in undo() cannot bring back a deleted file; EXCLUSIVE would
    // make it fail on an existing one, and READONLY would clash with the READWRITE it adds.
    s.paths[name].open_flags =
        flags &
        ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_READONLY);
  }
  return rc;
}

int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.off) return SQLITE_OK;
  int rc = base(vfs)->xDelete(base(vfs), name, sync_dir);
  // A deletion counts as lasting at once: with its record gone, power_on() does not visit the
  // path.
  if (rc == SQLITE_OK) s.paths.erase(name);
  return rc;
}

int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base(vfs)->xAccess(base(vfs), name, flags, out);
}

int v_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return base(vfs)->xFullPathname(base(vfs), name, n, out);
}

void* v_dl_open(sqlite3_vfs* vfs, const char* name) {
  return base(vfs)->xDlOpen(base(vfs), name);
}

void v_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  base(vfs)->xDlError(base(vfs), n, out);
}

void (*v_dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return base(vfs)->xDlSym(base(vfs), lib, symbol);
}

void v_dl_close(sqlite3_vfs* vfs, void* lib) {
  base(vfs)->xDlClose(base(vfs), lib);
}

int v_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return base(vfs)->xRandomness(base(vfs), n, out);
}

int v_sleep(sqlite3_vfs* vfs, int micros) {
  return base(vfs)->xSleep(base(vfs), micros);
}

int v_current_time(sqlite3_vfs* vfs, double* out) {
  return base(vfs)->xCurrentTime(base(vfs), out);
}

int v_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return base(vfs)->xGetLastError(base(vfs), n, out);
}

int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return base(vfs)->xCurrentTimeInt64(base(vfs), out);
}

constexpr const char* kName = "zelk-crash";

void register_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    // Looked up before this VFS takes the wrapped one's place.
    s.base = sqlite3_vfs_find(sqlite::file_vfs());
    sqlite3_vfs& v = s.vfs;
    // Version 2 brings in xCurrentTimeInt64, which is forwarded, so the wrapped VFS must offer it
    // too.
    v.iVersion = 2;
    // SQLite allocates this many bytes per file, room for the header and the wrapped object behind
    // it.
    v.szOsFile = kRealOffset + s.base->szOsFile;
    v.mxPathname = s.base->mxPathname;
    v.zName = kName;
    v.pAppData = s.base;
    v.xOpen = v_open;
    v.xDelete = v_delete;
    v.xAccess = v_access;
    v.xFullPathname = v_full_pathname;
    v.xDlOpen = v_dl_open;
    v.xDlError = v_dl_error;
    v.xDlSym = v_dl_sym;
    v.xDlClose = v_dl_close;
    v.xRandomness = v_randomness;
    v.xSleep = v_sleep;
    v.xCurrentTime = v_current_time;
    v.xGetLastError = v_get_last_error;
    v.xCurrentTimeInt64 = v_current_time_int64;
    // The 0 keeps it from becoming SQLite's default; a connection gets it only by name.
    sqlite3_vfs_register(&v, 0);
  });
}

// Puts the file back to its state at the last sync (see power_on).
void undo(State& s, const std::string& path, const PathState& ps,
          std::mt19937* random) {
  // The caller must have checked that the record exists, and holds the mutex. Everything below
  // therefore goes to the wrapped VFS directly, since x_write() would lock again.
  const Unsynced& u = *ps.unsynced;
  auto memory = std::make_unique<std::max_align_t[]>(
      static_cast<std::size_t>(s.base->szOsFile) / sizeof(std::max_align_t) +
      1);
  auto* file = reinterpret_cast<sqlite3_file*>(memory.get());
  // Leaves pMethods null in case the open fails before setting it.
  std::memset(file, 0, static_cast<std::size_t>(s.base->szOsFile));
  int out = 0;
  int rc = s.base->xOpen(s.base, path.c_str(), file,
                         ps.open_flags | SQLITE_OPEN_READWRITE, &out);
  if (rc != SQLITE_OK) {
    if (file->pMethods) file->pMethods->xClose(file);
    return;  // deleted since: nothing to put back
  }
  const sqlite3_int64 now = size_of(file);
  std::map<sqlite3_int64, bool> dropped;
  sqlite3_int64 final_size = u.synced_size;
  // A first pass settles every block's fate, because the final size depends on all kept blocks and
  // the second pass needs it.
  for (const auto& [block, bytes] : u.before) {
    const bool drop = !random || ((*random)() & 1) == 0;
    dropped[block] = drop;
    if (!drop) {
      // A kept block can hold the file longer than its synced size: synced at 1000, now 3000,
      // keeping block 4 gives 2560.
      final_size = std::max(final_size, std::min(now, (block + 1) * kBlock));
    }
  }
  for (const auto& [block, bytes] : u.before) {
    if (!dropped[block]) continue;
    const sqlite3_int64 start = block * kBlock;
    const sqlite3_int64 end = std::min(final_size, start + kBlock);
    // Dropped blocks wholly past the final size need no write, as the truncation below removes
    // them; they are not counted either.
    if (start >= end) continue;
    // Bytes past the synced length were never on disk: zeros.
    std::string put(static_cast<std::size_t>(end - start), '\0');
    // In that example a dropped block 1 gets 1000 - 512 = 488 saved bytes back and 24 zeros, even
    // if unsynced bytes were there when it was saved.
    const auto synced_part = static_cast<std::size_t>(
        std::clamp<sqlite3_int64>(u.synced_size - start, 0, end - start));
    std::memcpy(put.data(), bytes.data(), std::min(synced_part, bytes.size()));
    (void)file->pMethods->xWrite(file, put.data(), static_cast<int>(put.size()),
                                 start);
    ++s.undone;
  }
  (void)file->pMethods->xTruncate(file, final_size);
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  file->pMethods->xClose(file);
}

}  // namespace

// All objects share the one State, and this clears it, so only one CrashVfs may be in use at a
// time.
CrashVfs::CrashVfs() {
  register_once();
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.paths.clear();
    s.off = false;
    s.syncs = 0;
    s.undone = 0;
  }
  sqlite::set_file_vfs_for_testing(kName);
}

// Undoes nothing: without a power_on() before it, unsynced writes stay in the files.
CrashVfs::~CrashVfs() {
  sqlite::set_file_vfs_for_testing(nullptr);
  State& s = state();
  std::lock_guard lock(s.mu);
  s.paths.clear();
  s.off = false;
}

void CrashVfs::cut() {
  State& s = state();
  // Waits for a write in progress, so the cut falls between writes and not inside one.
  std::lock_guard lock(s.mu);
  s.off = true;
}

void CrashVfs::power_on(std::optional<std::uint32_t> seed) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::optional<std::mt19937> random;
  // One generator serves all files, and both maps iterate in sorted order, so the same seed makes
  // the same choices for the same paths and blocks.
  if (seed) random.emplace(*seed);
  for (auto& [path, ps] : s.paths) {
    if (ps.unsynced) undo(s, path, ps, random ? &*random : nullptr);
    ps.unsynced.reset();
  }
  s.off = false;
}

// Counts from construction, including syncs of files without a path; cut() and power_on() do not
// reset it.
std::int64_t CrashVfs::syncs() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.syncs;
}

// Adds up over repeated power_on() calls.
std::int64_t CrashVfs::blocks_undone() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.undone;
}

}  // namespace zelk::test
