// A SQLite VFS that simulates a power cut, the way SQLite's own crash tests
// do: it wraps the VFS that connections normally use, writes go to the real
// files at once (so every connection sees them), and it keeps the bytes each
// write replaced until the file is synced. At a cut, nothing written after
// it reaches a file any more; power_on() then puts back what the unsynced
// writes replaced, as if they had never reached the disk.
#pragma once

#include <cstdint>
#include <optional>

namespace zelk::test {

class CrashVfs {
 public:
  // Registers the VFS (once per process) and makes every connection opened
  // from now on use it, until the object ends.
  CrashVfs();
  ~CrashVfs();
  CrashVfs(const CrashVfs&) = delete;
  CrashVfs& operator=(const CrashVfs&) = delete;

  // From now on writes, truncations, syncs and deletions through the VFS do
  // nothing (and report success), as on a machine that lost power; reads
  // still see the files as the process last left them.
  void cut();
  // After a cut and once every connection through the VFS is closed: each
  // file goes back to what its last sync left on disk. With a seed, each
  // unsynced 512-byte block is kept or dropped at random instead (a disk
  // that wrote some of its cache before the power went), and a dropped
  // block beyond the synced length reads as zeros. Writes work again after.
  void power_on(std::optional<std::uint32_t> seed = std::nullopt);

  // Syncs that reached a file so far.
  std::int64_t syncs() const;
  // Blocks that power_on() put back.
  std::int64_t blocks_undone() const;
};

}  // namespace zelk::test
