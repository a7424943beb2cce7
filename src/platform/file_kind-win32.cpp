// What stands at a path, on Windows: links, directories worth trusting and
// the removal of a directory's files without following a link.
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

// Symbolic links and junctions are name surrogates; other reparse points
// (cloud placeholders, deduplicated files) stand for their own data.
bool win32::is_link_tag(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(tag);
}

// Attributes and reparse tag of an open handle; false when unreadable.
bool win32::handle_tag(HANDLE h, FILE_ATTRIBUTE_TAG_INFO* info) {
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, info,
                                        sizeof *info) != FALSE;
}

EntryKind entry_kind(const fs::path& path) {
  const std::wstring p = sys_path(path);
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return EntryKind::missing;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(p.c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      ::FindClose(find);
      // dwReserved0 holds the reparse tag.
      if (is_link_tag(data.dwFileAttributes, data.dwReserved0))
        return EntryKind::link;
    }
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::directory
                                            : EntryKind::regular;
}

// Access here is the DACL's, which create_private_directories sets on what
// it creates.
std::optional<std::string> untrusted_directory_problem(const fs::path&) {
  return std::nullopt;
}

bool remove_files_in(const fs::path& dir,
                     bool (*select)(const std::string& name),
                     std::string* err) {
  // Held without delete sharing while the names go, so the directory can be
  // neither renamed nor replaced by a link meanwhile.
  UniqueHandle h(::CreateFileW(
      sys_path(dir).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!handle_tag(h.get(), &info)) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  if (is_link_tag(info.FileAttributes, info.ReparseTag)) {
    set_err(err, "a symbolic link, not a directory");
    return false;
  }
  auto names = list_directory(dir, err);
  if (!names) return false;
  for (const auto& name : *names) {
    if (select(path_to_utf8(name))) {
      // Failures ignored, as promised: one stuck file must not stop the rest.
      (void)::DeleteFileW(sys_path(dir / name).c_str());
    }
  }
  return true;
}

}  // namespace zelk::platform
