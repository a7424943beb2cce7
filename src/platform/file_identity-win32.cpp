// File identity and state on Windows.
#include <cstring>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01.
std::int64_t filetime_ticks(const FILETIME& t) {
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

std::int64_t ticks_to_unix_ns(std::int64_t ticks) {
  constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
  return detail::scaled_saturating(ticks - kTicksTo1970, 100, 0);
}

// The 128-bit file id with the 64-bit volume serial where the file system
// has them (NTFS, ReFS, whose 64-bit index is not unique); else the 64-bit
// index of info (FAT, where it follows the directory slot, and some
// network file systems).
FileIdentity identity_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  FILE_ID_INFO id;
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id))) {
    FileIdentity out;
    out.device = id.VolumeSerialNumber;
    static_assert(sizeof(id.FileId.Identifier) == 2 * sizeof(std::uint64_t));
    std::memcpy(&out.index, id.FileId.Identifier, sizeof(out.index));
    std::memcpy(&out.index_high, id.FileId.Identifier + sizeof(out.index),
                sizeof(out.index_high));
    return out;
  }
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                          info.nFileIndexLow};
}

// What a poll by name sees of a file.
struct NameLook {
  std::uint64_t size = 0;
  std::int64_t created = 0, written = 0;  // FILETIME ticks
  bool operator==(const NameLook&) const = default;
};

// Longer than the coarsest write clock (FAT: 2 s); see identity_settled.
constexpr std::int64_t kIdentitySettleNs = 3'000'000'000LL;

// Never destroyed: a thread may still poll while the process exits.
detail::KnownIdentities<std::wstring, NameLook>& known_identities() {
  static auto* known = new detail::KnownIdentities<std::wstring, NameLook>(
      64, kIdentitySettleNs);
  return *known;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), 0, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return identity_of(h.get(), info);
}

// GetFileAttributesExW reads the directory entry (a link's own, not its
// target's) and opens no handle on the file.
std::optional<FileLook> look_by_name(const fs::path& path, bool* absent) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  const bool found = ::GetFileAttributesExW(sys_path(path).c_str(),
                                            GetFileExInfoStandard, &data);
  if (absent) {
    const DWORD e = found ? ERROR_SUCCESS : ::GetLastError();
    *absent = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  if (!found) return std::nullopt;
  FileLook look;
  look.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
              data.nFileSizeLow;
  look.created = filetime_ticks(data.ftCreationTime);
  look.written = filetime_ticks(data.ftLastWriteTime);
  look.attributes = data.dwFileAttributes;
  return look;
}

// Polled by name every cycle for files that other programs replace with a
// classic rename (MoveFileExW), which Windows refuses with access denied
// while any handle to the target is open, whatever its sharing mode. So the
// file is opened, briefly, only for its identity, and only while its size
// or times differ from the last look or its write time is too recent for a
// same-looking replacement to be ruled out (identity_settled): a file that
// keeps still is polled without a handle.
std::optional<FileState> file_state(const fs::path& path) {
  const std::wstring name = sys_path(path);
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto by_name = look_by_name(path);
  if (!by_name) return std::nullopt;
  NameLook look;
  look.size = by_name->size;
  look.created = by_name->created;
  look.written = by_name->written;
  FileState out;
  out.size = look.size;
  out.mtime_ns = ticks_to_unix_ns(look.written);
  if (auto known = known_identities().settled(name, look, out.mtime_ns)) {
    out.identity = *known;
    return out;
  }
  UniqueHandle h(::CreateFileW(name.c_str(), 0, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // Size and times from the same handle as the identity, in case the name
  // was replaced since the look.
  look.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
              info.nFileSizeLow;
  look.created = filetime_ticks(info.ftCreationTime);
  look.written = filetime_ticks(info.ftLastWriteTime);
  out.identity = identity_of(h.get(), info);
  out.size = look.size;
  out.mtime_ns = ticks_to_unix_ns(look.written);
  h.reset();
  known_identities().remember(name, look, out.identity, now_ns);
  return out;
}

bool open_files_can_be_deleted() { return false; }
}  // namespace zelk::platform
