// Files, directories and locks on Windows.
#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

// ---- Files ---------------------------------------------------------------

namespace {

// Directories have the shorter classic limit (room for an 8.3 file name).
constexpr std::size_t kClassicDirLimit = MAX_PATH - 12;

// True for "\\?\C:\x" and "\\.\NUL", with either kind of slash, but not for "\\server\share",
// whose third character is neither "?" nor ".". The length test comes first so that the indexing
// stays in range.
bool has_device_prefix(std::wstring_view p) {
  return p.size() >= 4 && (p[0] == L'\\' || p[0] == L'/') &&
         (p[1] == L'\\' || p[1] == L'/') && (p[2] == L'?' || p[2] == L'.') &&
         (p[3] == L'\\' || p[3] == L'/');
}

std::wstring full_path_name(const std::wstring& p) {
  // Asked with no buffer, the call returns the size including the terminator; asked with one, it
  // returns the length without it. For "C:\a" that is 5, then 4.
  DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  // A result that does not fit means that the answer changed between the two calls, for instance
  // with the current directory. Empty stands for failure.
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

}  // namespace

// The path as given while it is short enough, else its full form with the
// extended-length prefix (which turns off the limit, and also all
// normalisation, so the full form is taken first).
std::wstring win32::sys_path(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || has_device_prefix(given)) return given;
  std::wstring full = full_path_name(given);
  // The limit is 260 - 12 = 248: a full path of 247 characters is left as given, one of 248 gets
  // the prefix. A failed lookup has size 0 and so also falls back to the given path. Device names
  // such as NUL expand to a device path and must not be prefixed again.
  if (full.size() < kClassicDirLimit || has_device_prefix(full)) return given;
  // A share needs its own form: "\\server\share\x" becomes "\\?\UNC\server\share\x", its two
  // leading backslashes dropped.
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

bool is_dir(const std::wstring& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  // The failure value has all bits set, so it would pass the directory test if it were not
  // excluded first.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// p without its last component ("" when there is none left to strip).
std::wstring parent_of(const std::wstring& p) {
  // Trailing separators are skipped first: "C:\a\b\" gives "C:\a". For "C:\a" the character before
  // the separator is the colon, so the separator stays and the result is "C:\"; "C:\" itself gives
  // "".
  std::size_t end = p.find_last_not_of(L"\\/");
  if (end == std::wstring::npos) return {};
  std::size_t sep = p.find_last_of(L"\\/", end);
  if (sep == std::wstring::npos) return {};
  std::size_t keep = p.find_last_not_of(L"\\/", sep);
  // Keep the separator of a root ("C:\\", "\\").
  return keep == std::wstring::npos || p[keep] == L':' || p[keep] == L'?'
             ? p.substr(0, sep + 1)
             : p.substr(0, keep + 1);
}

// Creates p after its missing parents, walking up only as far as needed, so
// roots, drives, shares and \\?\ prefixes are never created or examined.
// New directories get sa's owner-only DACL; existing ones keep theirs.
DWORD create_directories_w(const std::wstring& p, SECURITY_ATTRIBUTES* sa,
                           int depth) {
  if (is_dir(p)) return ERROR_SUCCESS;
  if (::CreateDirectoryW(p.c_str(), sa)) return ERROR_SUCCESS;
  DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS && is_dir(p))
    return ERROR_SUCCESS;  // lost a race
  if (e != ERROR_PATH_NOT_FOUND || depth > 4096) return e;
  std::wstring parent = parent_of(p);
  if (parent.empty() || parent.size() >= p.size()) return e;
  if (DWORD pe = create_directories_w(parent, sa, depth + 1);
      pe != ERROR_SUCCESS)
    return pe;
  if (::CreateDirectoryW(p.c_str(), sa)) return ERROR_SUCCESS;
  e = ::GetLastError();
  return e == ERROR_ALREADY_EXISTS && is_dir(p) ? ERROR_SUCCESS : e;
}

}  // namespace

// Gives code outside this layer the same path form that the functions here pass to the system.
fs::path long_path(const fs::path& path) { return fs::path(sys_path(path)); }

bool create_private_directories(const fs::path& dir, std::string* err) {
  if (dir.empty()) {
    set_err(err, win_error_text(ERROR_PATH_NOT_FOUND));
    return false;
  }
  const std::wstring p = sys_path(dir);
  if (is_dir(p)) return true;
  // Never a directory open to whoever the parent lets in: without the
  // private DACL nothing is created.
  PrivateDirectorySecurity security;
  if (!security.attributes()) {
    set_err(err, win_error_text(security.error()));
    return false;
  }
  DWORD e = create_directories_w(p, security.attributes(), 0);
  if (e == ERROR_SUCCESS) return true;
  set_err(err, win_error_text(e));
  return false;
}

bool sync_file(const fs::path& path, std::string* err) {
  // FlushFileBuffers requires write access, so a file marked read-only already fails at the open.
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!h.valid() || !::FlushFileBuffers(h.get())) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  return true;
}

// Best effort: the rename itself has been made.
void sync_rename(const fs::path& target) { (void)sync_file(target); }

bool entry_exists(const fs::path& path) {
  // Looks at a symbolic link itself, not at its target, so a dangling link counts as existing
  // here.
  return ::GetFileAttributesW(sys_path(path).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

bool remove_file(const fs::path& path, std::string* err) {
  if (::DeleteFileW(sys_path(path).c_str())) return true;
  set_err(err, win_error_text(::GetLastError()));
  return false;
}

bool remove_directory(const fs::path& path, std::string* err) {
  if (::RemoveDirectoryW(sys_path(path).c_str())) return true;
  set_err(err, win_error_text(::GetLastError()));
  return false;
}

std::optional<std::vector<fs::path>> list_directory(const fs::path& dir,
                                                    std::string* err) {
  // The search wants a pattern, not a directory: "C:\d" becomes "C:\d\*". The separator is added
  // only if absent, and an empty dir becomes "*", the current directory.
  std::wstring pattern = sys_path(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
    pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  // The basic level leaves out the 8.3 short names, which are not used here.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    set_err(err, win_error_text(::GetLastError()));
    return std::nullopt;
  }
  std::vector<fs::path> names;
  DWORD e = ERROR_SUCCESS;
  // The first find has already filled data, so the entry is handled before the next one is asked
  // for.
  do {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
  } while (::FindNextFileW(find, &data));
  // A false return means either the end or an error, and only the error code tells which. It is
  // read before FindClose can change it.
  e = ::GetLastError();
  ::FindClose(find);
  if (e != ERROR_NO_MORE_FILES) {
    set_err(err, win_error_text(e));
    return std::nullopt;
  }
  return names;
}

namespace {

class WinReadableFile final : public ReadableFile {
 public:
  explicit WinReadableFile(UniqueHandle h) : h_(std::move(h)) {}
  // Continues from the handle's file position, so a second call returns only what follows the
  // first. Any error drops the text read so far.
  std::optional<std::string> read_rest(std::string* err) override {
    std::string text;
    char buf[64 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h_.get(), buf, sizeof buf, &got, nullptr)) {
        set_err(err, win_error_text(::GetLastError()));
        return std::nullopt;
      }
      // A successful read of zero bytes is the end of the file.
      if (got == 0) return text;
      text.append(buf, got);
    }
  }

 private:
  UniqueHandle h_;
};

}  // namespace

std::unique_ptr<ReadableFile> open_for_reading(const fs::path& path,
                                               std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_READ, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!h.valid()) {
    set_err(err, win_error_text(::GetLastError()));
    return nullptr;
  }
  // A console, pipe or other device would block a read or answer nonsense.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    set_err(err, not_regular_text(EntryKind::device));
    return nullptr;
  }
  return std::make_unique<WinReadableFile>(std::move(h));
}

bool write_whole_file(const fs::path& path, std::string_view bytes,
                      std::string* err) {
  // The link itself is opened, not its target, and refused; the file is
  // cut to nothing only once it is known to be a file.
  const std::wstring p = sys_path(path);
  UniqueHandle h(::CreateFileW(
      p.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    set_err(err, not_regular_text(EntryKind::device));
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!handle_tag(h.get(), &info)) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  if (is_link_tag(info.FileAttributes, info.ReparseTag)) {
    set_err(err, not_regular_text(EntryKind::link));
    return false;
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A placeholder's data is reached through its filter, not the raw point.
    h.reset(::CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      set_err(err, win_error_text(::GetLastError()));
      return false;
    }
  }
  if (!::SetEndOfFile(h.get())) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  while (!bytes.empty()) {
    DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &put, nullptr)) {
      set_err(err, win_error_text(::GetLastError()));
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

bool create_file_if_missing(const fs::path& path, std::string* err) {
  UniqueHandle h(::CreateFileW(
      sys_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.valid()) return true;
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return true;
  set_err(err, win_error_text(e));
  return false;
}

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx reads it (Windows 10 1607 and later):
// the flags share the place of ReplaceIfExists. Declared here because older
// headers lack the flags.
struct RenameInfoEx {
  // The layout must match what the system reads, padding included: in a 64-bit build root is at
  // offset 8, name_bytes at 16 and name at 20. The name array is only the start of the text, which
  // runs on past the struct.
  DWORD flags;
  HANDLE root;
  DWORD name_bytes;
  WCHAR name[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames with POSIX semantics: the old target goes even while other
// processes hold it open (with delete sharing), and their handles stay valid.
// A plain MoveFileExW refuses any target that is open at all.
DWORD posix_rename(const std::wstring& from, const std::wstring& to_full) {
  // Renaming through a handle needs DELETE access to the source. Backup semantics allows
  // directories, and the reparse flag makes a link itself move instead of its target.
  UniqueHandle h(::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return ::GetLastError();
  // Sized from the offset of name, not from sizeof, which would count padding and one character of
  // the name.
  std::vector<unsigned char> buf(offsetof(RenameInfoEx, name) +
                                 (to_full.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  // Without a root directory handle the name must be a full path, which is why the caller resolves
  // it first.
  info->root = nullptr;
  // Counts bytes without the terminator, although the terminator is copied too: 10 characters give
  // 20 here and 22 in the copy.
  info->name_bytes = static_cast<DWORD>(to_full.size() * sizeof(WCHAR));
  std::memcpy(info->name, to_full.c_str(),
              (to_full.size() + 1) * sizeof(WCHAR));
  if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                   static_cast<DWORD>(buf.size())))
    return ERROR_SUCCESS;
  return ::GetLastError();
}

// What systems and file systems without POSIX renames answer.
bool rename_class_unsupported(DWORD e) {
  return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED ||
         e == ERROR_INVALID_FUNCTION || e == ERROR_CALL_NOT_IMPLEMENTED ||
         e == ERROR_INVALID_LEVEL;
}

}  // namespace

bool rename_replacing(const fs::path& from, const fs::path& to,
                      std::string* err) {
  const std::wstring src = sys_path(from), dst = sys_path(to);
  // sys_path returns short paths as given, possibly relative, so they are made full here; prefixed
  // ones already are.
  std::wstring dst_full = has_device_prefix(dst) ? dst : full_path_name(dst);
  // About half a second in all: long enough for a scanner or an old-style
  // reader to let go, short enough for a caller that holds a lock meanwhile.
  constexpr int kAttempts = 12;
  DWORD e = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // If the full name could not be found, this error leads straight to MoveFileExW, which
    // resolves the path itself.
    e = dst_full.empty() ? ERROR_NOT_SUPPORTED : posix_rename(src, dst_full);
    if (e == ERROR_SUCCESS) return true;
    if (rename_class_unsupported(e)) {
      if (::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
      // Replaces the first error, so the retry test below judges the call that was tried last.
      e = ::GetLastError();
    }
    // These three can pass once another process closes the file. Anything else, such as a missing
    // source, ends the loop at once.
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED &&
        e != ERROR_LOCK_VIOLATION)
      break;
    // Waits 1, 2, 4, 8, 16 and 32 ms, then 80 ms five times: 463 ms in all. There is no wait after
    // the last attempt.
    if (attempt + 1 < kAttempts) ::Sleep(attempt < 6 ? 1u << attempt : 80u);
  }
  set_err(err, win_error_text(e));
  return false;
}

namespace {
// Byte-range locks belong to the handle, so two lockers in one process (each
// with its own handle) exclude each other as well.
class WinFileLock final : public FileLock {
 public:
  explicit WinFileLock(UniqueHandle h) : h_(std::move(h)) {}
  ~WinFileLock() override {
    // The range must be exactly the one locked: one byte at offset 0. Unlocking by hand matters
    // because Windows may free the locks of a closed handle only after a delay.
    OVERLAPPED ov{};
    ::UnlockFileEx(h_.get(), 0, 1, 0, &ov);
  }

 private:
  UniqueHandle h_;
};
}  // namespace

std::unique_ptr<FileLock> lock_file(const fs::path& path, std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(),
                               GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    set_err(err, last_error_text("CreateFileW(" + path_to_utf8(path) + ")"));
    return nullptr;
  }
  OVERLAPPED ov{};
  // Waits without limit, as the flag to fail at once is absent. The locked byte may lie past the
  // end of the file, so an empty lock file works.
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    set_err(err, last_error_text("LockFileEx(" + path_to_utf8(path) + ")"));
    return nullptr;
  }
  return std::make_unique<WinFileLock>(std::move(h));
}

UniqueHandle win32::open_locked(const fs::path& path, DWORD lock_offset,
                                std::chrono::milliseconds wait,
                                std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(),
                               GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    set_err(err, last_error_text("CreateFileW(" + path_to_utf8(path) + ")"));
    return UniqueHandle();
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED ov{};
    ov.Offset = lock_offset;
    if (::LockFileEx(h.get(),
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                     0, &ov)) {
      return h;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      set_err(err, last_error_text("LockFileEx(" + path_to_utf8(path) + ")"));
      return UniqueHandle();
    }
    if (std::chrono::steady_clock::now() >= deadline) return UniqueHandle();
    ::Sleep(1);
  }
}

std::unique_ptr<FileLock> try_lock_file(const fs::path& path,
                                        std::chrono::milliseconds wait,
                                        std::string* err) {
  UniqueHandle h = open_locked(path, 0, wait, err);
  if (!h.valid()) return nullptr;
  return std::make_unique<WinFileLock>(std::move(h));
}

// ---- Resolved paths ------------------------------------------------------

std::optional<fs::path> resolved_path(const fs::path& path) {
  // No access rights are needed to ask for the name; backup semantics lets
  // the same call open directories.
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), 0, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr));
  if (!h.valid()) return std::nullopt;
  // The DOS form comes with the extended-length prefix, as in "\\?\C:\x", and the prefix stays in
  // the result.
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, kFlags);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  DWORD got = ::GetFinalPathNameByHandleW(h.get(), buf.data(), n, kFlags);
  // The first call counted the terminator and this one does not, so success means got < n. A
  // larger value means that the path grew in between, for example through a rename.
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  return fs::path(buf);
}
}  // namespace zelk::platform
