#include "common/connection_cache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace zelk::sqlite {

namespace {

// A listener uses its own spool and the registry; a few more cost little.
constexpr std::size_t kMaxKept = 8;

struct CachedConnection {
  std::mutex in_use;  // held for a whole operation
  Db db;
  platform::FileIdentity identity;  // of the file when db was opened
};

struct ConnectionCache {
  std::mutex mutex;
  bool enabled = true;
  std::map<std::string, std::shared_ptr<CachedConnection>> entries;
};

ConnectionCache& connection_cache() {
  // Never destroyed: threads may still use it while the process exits.
  static auto* cache = new ConnectionCache;
  return *cache;
}

// nullptr when connections must not outlive the call.
std::shared_ptr<CachedConnection> cached_connection(
    const std::filesystem::path& db_path) {
  if (!platform::open_files_can_be_deleted()) return nullptr;
  auto& cache = connection_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.enabled) return nullptr;
  auto key = platform::path_to_utf8(db_path);
  if (cache.entries.size() >= kMaxKept && !cache.entries.count(key)) {
    // A process that writes to many spools (a sender, say) keeps only a few
    // files open: drop the connections no call is using.
    std::erase_if(cache.entries,
                  [](const auto& e) { return e.second.use_count() == 1; });
  }
  auto& slot = cache.entries[key];
  if (!slot) slot = std::make_shared<CachedConnection>();
  return slot;
}

}  // namespace

Status with_connection(const std::filesystem::path& db_path,
                       const std::function<Result<Db>()>& open,
                       const std::function<Status(Db&)>& op) {
  auto entry = cached_connection(db_path);
  if (!entry) {
    auto db = open();
    if (!db) return db.error();
    return op(*db);
  }

  std::lock_guard lock(entry->in_use);
  if (entry->db.is_open()) {
    auto identity = platform::file_identity(db_path);
    if (!identity || *identity != entry->identity) {
      // Deleted or replaced from outside. SQLite sees that the file has
      // moved and closes without checkpointing into, or deleting, the
      // companions that now belong to the new file.
      entry->db.close();
    }
  }
  if (!entry->db.is_open()) {
    auto db = open();
    if (!db) return db.error();
    auto identity = platform::file_identity(db_path);
    if (!identity) return op(*db);  // cannot be watched: use it once
    entry->db = std::move(*db);
    entry->identity = *identity;
  }
  Status result = op(entry->db);
  // After a failure start afresh next time, as an uncached call would.
  if (!result.ok() || !entry->db.autocommit()) entry->db.close();
  return result;
}

void set_connection_cache_enabled(bool enabled) {
  std::map<std::string, std::shared_ptr<CachedConnection>> dropped;
  {
    auto& cache = connection_cache();
    std::lock_guard lock(cache.mutex);
    cache.enabled = enabled;
    if (!enabled) dropped.swap(cache.entries);
  }
  // Connections close here, outside the cache lock, once no call uses them.
}

}  // namespace zelk::sqlite
