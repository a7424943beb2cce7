// The spool's read path on a spool with nothing pending: drain_messages runs
// the purge and the pending-row select that the poll loop's begin_drain runs
// whenever the spool's files changed. Timed on an empty spool and on one
// holding 10,000 delivered rows, beside what the machine gives for the bare
// statements. Then the connection cache (connection_cache.h) against opening
// the spool on every call, the only way on Windows, in alternating blocks of
// one run, for the calls a listener repeats on its own spool. Then the cost
// of storing one message: insert_message, whose commit is synced to disk,
// beside the same INSERT committed without a sync and with one. Run it on
// the file system the spools live on (TMPDIR), since the sync costs what
// that disk takes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/nestory.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using zelk::sqlite::Db;
using Clock = std::chrono::steady_clock;

// Enough rows that a check which scans the whole table shows up in the loaded figures, while an
// indexed one should stay close to the empty spool.
constexpr int kDeliveredRows = 10000;
// Both limits are inclusive and apply only to medians; p90 and p99 are printed but not judged.
constexpr double kMaxRatio = 1.5;
constexpr double kMaxP50Micros = 50.0;

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0;  // microseconds
};

// Being noreturn, it lets callers use a result right after their error check. std::exit skips the
// rest of main, including the removal of the temporary directory.
[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "bench_spool: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Takes the samples by value because it sorts them. Needs at least one sample, since size() - 1
// would wrap around on an empty vector.
Figures percentiles(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    // The cast rounds down to a real sample, with no interpolation: for 20,000 samples p50 reads
    // index 9999 (from 9999.5) and p99 index 19799.
    return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  return {at(0.50), at(0.90), at(0.99)};
}

double time_once(const std::function<void()>& op) {
  auto start = Clock::now();
  op();
  return std::chrono::duration<double, std::micro>(Clock::now() - start)
      .count();
}

Figures measure(int iterations, const std::function<void()>& op) {
  // A twentieth of the timed count, but at least 20 calls: 20,000 iterations get 1,000 untimed
  // calls, 2,000 get 100.
  for (int i = 0; i < std::max(20, iterations / 20); ++i) op();  // warm-up
  std::vector<double> micros;
  // Reserved up front so that the vector does not reallocate between samples.
  micros.reserve(iterations);
  for (int i = 0; i < iterations; ++i) micros.push_back(time_once(op));
  return percentiles(std::move(micros));
}

// Alternates the operations so that drifts in machine load hit all alike.
std::vector<Figures> measure_alternating(
    int iterations, const std::vector<std::function<void()>>& ops) {
  for (int i = 0; i < std::max(20, iterations / 20); ++i) {
    for (const auto& op : ops) op();
  }
  std::vector<std::vector<double>> micros(ops.size());
  for (auto& m : micros) m.reserve(iterations);
  for (int i = 0; i < iterations; ++i) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      micros[k].push_back(time_once(ops[k]));
    }
  }
  std::vector<Figures> figures;
  for (auto& m : micros) figures.push_back(percentiles(std::move(m)));
  return figures;
}

std::pair<Figures, Figures> measure_pair(int iterations,
                                         const std::function<void()>& a,
                                         const std::function<void()>& b) {
  auto f = measure_alternating(iterations, {a, b});
  return {f[0], f[1]};
}

void print(const char* label, const Figures& f) {
  std::printf("  %-52s p50 %8.1f us   p90 %8.1f us   p99 %8.1f us\n", label,
              f.p50, f.p90, f.p99);
}

void must(const zelk::Status& st, const std::string& what) {
  if (!st) die(what, st.error().message);
}

Db open_raw(const fs::path& path) {
  auto db = Db::open(path);
  if (!db)
    die("open " + zelk::platform::path_to_utf8(path), db.error().message);
  must(db->set_busy_wait(std::chrono::milliseconds(5000)), "busy_timeout");
  must(db->exec("PRAGMA journal_mode = WAL"), "journal_mode");
  return std::move(*db);
}

void add_delivered_rows(Db& db, int rows) {
  // One transaction around all the inserts avoids a commit for each row.
  must(db.exec("BEGIN"), "BEGIN");
  auto stmt = db.prepare(
      "INSERT INTO messages (from_id, body, created_at, delivered) "
      "VALUES ('peer', ?1, 1700000000, 1)");
  if (!stmt) die("prepare insert", stmt.error().message);
  for (int i = 0; i < rows; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the bind; on the first pass it changes nothing.
    stmt->reset();
    must(stmt->bind_text(1, "delivered message number " + std::to_string(i))
             .run(),
         "insert");
  }
  // Replaces the insert statement with an empty one, so it is gone before COMMIT runs.
  stmt = zelk::sqlite::Stmt();
  must(db.exec("COMMIT"), "COMMIT");
}

// Insists on an empty result: a pending row would mean the timing covers delivery work and not the
// idle check.
void drain_or_die(const std::string& id, const fs::path& dir) {
  auto got = zelk::drain_messages(id, dir);
  if (!got) die("drain_messages", got.error().message);
  if (!got->empty()) die("drain_messages", "found pending rows");
}

// The purge and the drain SELECT as plain statements, prepared each time as
// the spool does, on a table without the spool's indexes.
void bare_check(Db& db) {
  auto purge = db.prepare(
      "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + "
      "ttl_seconds < ?1");
  if (!purge) die("prepare purge", purge.error().message);
  // Later than the rows' created_at of 1700000000, so a row is purged only with a ttl_seconds from
  // 1 to 99,999,999.
  must(purge->bind_int64(1, 1800000000).run(), "purge");
  auto select = db.prepare(
      "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
      "deferred = 0 ORDER BY id ASC");
  if (!select) die("prepare select", select.error().message);
  // The inserted rows have delivered = 1, so none match, and finding that out on the loaded table
  // means passing all 10,000.
  must(select->run(), "select");
}

const char* verdict(bool pass) { return pass ? "PASS" : "MISS"; }

// op with the connection cache and without it, in blocks of block calls
// that alternate, so that drifts in machine load hit both alike. The call
// that opens the cached connection after the cache is turned on is not
// timed: a listener pays it once.
std::pair<Figures, Figures> measure_cache(int rounds, int block,
                                          const std::function<void()>& op) {
  std::vector<double> cached, uncached;
  for (int r = 0; r < rounds; ++r) {
    zelk::set_spool_connection_cache_for_testing(true);
    op();
    for (int i = 0; i < block; ++i) cached.push_back(time_once(op));
    zelk::set_spool_connection_cache_for_testing(false);
    for (int i = 0; i < block; ++i) uncached.push_back(time_once(op));
  }
  return {percentiles(std::move(cached)), percentiles(std::move(uncached))};
}

// The cache against a fresh connection per call, for the calls a listener
// repeats on its own spool: the count of each busy cycle, the drain after a
// change, the store of a message that arrives while the agent is busy.
void bench_cache(const fs::path& dir) {
  constexpr int kRounds = 40;
  constexpr int kBlock = 50;
  struct Path {
    const char* label;
    std::function<void()> op;
  };
  const Path paths[] = {
      {"count_pending, empty spool",
       [&] {
         if (auto n = zelk::count_pending("empty", dir); !n) {
           die("count_pending", n.error().message);
         }
       }},
      {"drain_messages, empty spool", [&] { drain_or_die("empty", dir); }},
      {"drain_messages, loaded spool", [&] { drain_or_die("loaded", dir); }},
      {"insert_message (commit synced)",
       [&] {
         must(zelk::insert_message("cache-store", "peer",
                                   "a message of some length", dir),
              "insert_message");
       }},
  };
  std::printf(
      "connection cache against a connection per call (%d alternating "
      "blocks of %d calls each)\n",
      kRounds, kBlock);
  for (const Path& path : paths) {
    const auto [cached, uncached] = measure_cache(kRounds, kBlock, path.op);
    std::printf("  %s\n", path.label);
    print("    with the cache", cached);
    print("    a connection per call", uncached);
    std::printf(
        "    p50 per call / cached: %.1fx; the cache saves %.0f%% "
        "(%.1f us)\n",
        uncached.p50 / cached.p50, 100.0 * (1.0 - cached.p50 / uncached.p50),
        uncached.p50 - cached.p50);
  }
}

constexpr const char* kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES ('peer', ?1, 1700000000, 0, 0)";

// One INSERT committed on its own on a connection opened as the spool opens
// its own (synchronous = NORMAL), optionally through sqlite::synced.
void raw_insert(Db& db, bool synced) {
  auto run = [&]() -> zelk::Status {
    auto lease = db.prepare_cached(kInsertSql);
    if (!lease) return lease.error();
    return (*lease)->bind_text(1, "a message of some length").run();
  };
  must(synced ? zelk::sqlite::synced(db, run) : run(), "raw insert");
}

// insert_message (synced) beside the bare INSERT committed without and with
// a sync, each on a spool of its own.
void bench_store(const fs::path& dir) {
  constexpr int kStores = 1000;
  zelk::set_spool_connection_cache_for_testing(true);
  must(zelk::insert_message("stored", "peer", "warm-up", dir), "insert");
  auto open_spool = [&](const char* id) {
    auto db = zelk::sqlite::open_shared(
        dir / zelk::platform::path_from_utf8(std::string(id) + "/spool.db"),
        zelk::kMessagesTableSql);
    if (!db) die("open spool", db.error().message);
    return std::move(*db);
  };
  // The directories exist once count_pending has made the spools.
  for (const char* id : {"unsynced", "synced"}) {
    if (auto n = zelk::count_pending(id, dir); !n) {
      die("count_pending", n.error().message);
    }
  }
  Db unsynced = open_spool("unsynced");
  Db synced = open_spool("synced");
  const auto f = measure_alternating(
      kStores, {[&] {
                  must(zelk::insert_message("stored", "peer",
                                            "a message of some length", dir),
                       "insert_message");
                },
                [&] { raw_insert(unsynced, false); },
                [&] { raw_insert(synced, true); }});
  std::printf("storing one message (%d each, alternating)\n", kStores);
  print("insert_message (commit synced)", f[0]);
  print("bare INSERT, commit not synced (NORMAL)", f[1]);
  print("bare INSERT, commit synced (FULL)", f[2]);
  std::printf("  insert_message p50 / unsynced commit p50: %.1fx (+%.1f us)\n",
              f[0].p50 / f[1].p50, f[0].p50 - f[1].p50);
  std::printf("  synced / unsynced bare commit p50: %.1fx (+%.1f us)\n",
              f[2].p50 / f[1].p50, f[2].p50 - f[1].p50);
  zelk::set_spool_connection_cache_for_testing(false);
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() /
      zelk::platform::path_from_utf8(
          "zelk-bench-spool-" + std::to_string(zelk::platform::current_pid()));
  std::string err;
  if (!zelk::platform::create_private_directories(root, &err)) {
    die("create " + zelk::platform::path_to_utf8(root), err);
  }
  zelk::platform::set_env("DRAV_HOME", zelk::platform::path_to_utf8(root),
                          &err);
  const fs::path dir = zelk::nestory_dir();

  // Spools made by the module itself, so they carry its indexes.
  for (const char* id : {"empty", "loaded"}) {
    auto n = zelk::count_pending(id, dir);
    if (!n) die("count_pending", n.error().message);
  }
  {
    Db db = open_raw(zelk::perch_in(dir, "loaded").spool());
    add_delivered_rows(db, kDeliveredRows);
  }

  // Bare tables: the table statement alone, no indexes.
  Db bare_empty =
      open_raw(root / zelk::platform::path_from_utf8("bare-empty.db"));
  Db bare_loaded =
      open_raw(root / zelk::platform::path_from_utf8("bare-loaded.db"));
  for (Db* db : {&bare_empty, &bare_loaded}) {
    must(db->exec(zelk::kMessagesTableSql), "table");
  }
  add_delivered_rows(bare_loaded, kDeliveredRows);

  constexpr int kIterations = 20000;

  std::printf(
      "spool check with nothing pending (%d delivered rows when "
      "loaded)\n",
      kDeliveredRows);
  zelk::set_spool_connection_cache_for_testing(true);
  const auto [empty, loaded] = measure_pair(
      kIterations, [&] { drain_or_die("empty", dir); },
      [&] { drain_or_die("loaded", dir); });
  print("drain_messages, empty spool", empty);
  print("drain_messages, loaded spool", loaded);

  std::printf("machine figures\n");
  print("bare DELETE+SELECT, no indexes, empty",
        measure(kIterations, [&] { bare_check(bare_empty); }));
  print("bare DELETE+SELECT, no indexes, loaded",
        measure(kIterations / 10, [&] { bare_check(bare_loaded); }));
  zelk::set_spool_connection_cache_for_testing(false);

  const double ratio = loaded.p50 / empty.p50;
  std::printf("targets\n");
  std::printf("  p50 ratio loaded/empty %.2fx (<= %.1fx)  %s\n", ratio,
              kMaxRatio, verdict(ratio <= kMaxRatio));
  std::printf("  p50 empty %.1f us (<= %.0f us)  %s\n", empty.p50,
              kMaxP50Micros, verdict(empty.p50 <= kMaxP50Micros));
  std::printf("  p50 loaded %.1f us (<= %.0f us)  %s\n", loaded.p50,
              kMaxP50Micros, verdict(loaded.p50 <= kMaxP50Micros));

  bench_cache(dir);
  bench_store(dir);

  bare_empty.close();
  bare_loaded.close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
