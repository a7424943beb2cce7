// The Win32 side of the platform seam. Text is UTF-8 outside and UTF-16 at
// every system call; only the wide APIs are used.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/text_split.h"

namespace zelk::platform {

namespace fs = std::filesystem;

namespace {

void set_err(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::wstring> widen_strict(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                        static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::string> narrow_with(std::wstring_view w, DWORD flags) {
  if (w.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()),
                                nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), s.data(),
                        n, nullptr, nullptr);
  return s;
}

// Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view w) {
  return narrow_with(w, 0).value_or(std::string());
}

std::optional<std::string> narrow_strict(std::wstring_view w) {
  return narrow_with(w, WC_ERR_INVALID_CHARS);
}

std::string win_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || !buf) return "OS error " + std::to_string(code);
  std::wstring msg(buf, n);
  ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' '))
    msg.pop_back();
  return narrow(msg);
}

std::string step_error(const std::string& step, DWORD code) {
  return step + ": " + win_error_text(code);
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// ---- Text and paths ------------------------------------------------------

fs::path path_from_utf8(const std::string& text) { return fs::path(widen(text)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

std::optional<std::string> path_to_utf8_strict(const fs::path& p) {
  return narrow_strict(p.native());
}

// The C runtime's argv is in the ANSI code page: the wide command line is
// read instead.
std::vector<std::string> init_process(int /*argc*/, char** /*argv*/) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Split here rather than by CommandLineToArgvW: that lives in shell32,
  // which loads user32 and gdi32, and a console process with those loaded
  // never sees the sign-out and shutdown events.
  return split_command_line(narrow(::GetCommandLineW()));
}

std::string last_error_text(const std::string& what) {
  return step_error(what, ::GetLastError());
}

// ---- Environment ---------------------------------------------------------

namespace {

// Every "name=value" entry of the process environment, as the system lists
// them (including the hidden per-drive "=C:=..." entries).
std::vector<std::wstring> environment_entries() {
  std::vector<std::wstring> entries;
  LPWCH block = ::GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// The name part of an entry; a leading '=' belongs to the name.
std::wstring_view entry_name(std::wstring_view entry) {
  auto eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  auto wname = widen_strict(name);
  if (!wname || wname->empty()) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname->c_str(), buf.data(),
                                        static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;  // unset
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return narrow_strict(buf);
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

bool set_env(const std::string& name, const std::string& value,
             std::string* err) {
  std::wstring wname = widen(name), wvalue = widen(value);
  // The CRT copy first: _wputenv_s with an empty value removes the variable,
  // also from the system block, which the second call then restores.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  bool done = ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  if (!done) {
    set_err(err, last_error_text("SetEnvironmentVariableW(" + name + ")"));
  }
  detail::environment_changed();  // the CRT copy changed either way
  return done;
}

bool unset_env(const std::string& name) {
  std::wstring wname = widen(name);
  _wputenv_s(wname.c_str(), L"");
  bool done = ::SetEnvironmentVariableW(wname.c_str(), nullptr) ||
              ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  detail::environment_changed();
  return done;
}

std::uint64_t environment_generation() {
  return detail::environment_changes.load(std::memory_order_acquire);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& entry : environment_entries()) {
    if (entry.empty() || entry[0] == L'=') continue;  // per-drive directories
    auto name = entry_name(entry);
    if (name.size() == entry.size()) continue;
    vars.emplace_back(narrow(name), narrow(std::wstring_view(entry).substr(name.size() + 1)));
  }
  return vars;
}

std::optional<fs::path> native_default_home(std::string* why) {
  if (why) *why = "no native default home on Windows";
  return std::nullopt;
}

// ---- Files ---------------------------------------------------------------

namespace {

// Directories have the shorter classic limit (room for an 8.3 file name).
constexpr std::size_t kClassicDirLimit = MAX_PATH - 12;

bool has_device_prefix(std::wstring_view p) {
  return p.size() >= 4 && (p[0] == L'\\' || p[0] == L'/') &&
         (p[1] == L'\\' || p[1] == L'/') && (p[2] == L'?' || p[2] == L'.') &&
         (p[3] == L'\\' || p[3] == L'/');
}

std::wstring full_path_name(const std::wstring& p) {
  DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

// What the wide file APIs get for a path: the path as given while it is
// short enough, else its full form with the extended-length prefix (which
// turns off the limit, and also all normalisation, so the full form is
// taken first).
std::wstring sys_path(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || has_device_prefix(given)) return given;
  std::wstring full = full_path_name(given);
  if (full.size() < kClassicDirLimit || has_device_prefix(full)) return given;
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool is_dir(const std::wstring& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// p without its last component ("" when there is none left to strip).
std::wstring parent_of(const std::wstring& p) {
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
DWORD create_directories_w(const std::wstring& p, int depth) {
  if (is_dir(p)) return ERROR_SUCCESS;
  if (::CreateDirectoryW(p.c_str(), nullptr)) return ERROR_SUCCESS;
  DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS && is_dir(p)) return ERROR_SUCCESS;  // lost a race
  if (e != ERROR_PATH_NOT_FOUND || depth > 4096) return e;
  std::wstring parent = parent_of(p);
  if (parent.empty() || parent.size() >= p.size()) return e;
  if (DWORD pe = create_directories_w(parent, depth + 1); pe != ERROR_SUCCESS) return pe;
  if (::CreateDirectoryW(p.c_str(), nullptr)) return ERROR_SUCCESS;
  e = ::GetLastError();
  return e == ERROR_ALREADY_EXISTS && is_dir(p) ? ERROR_SUCCESS : e;
}

}  // namespace

fs::path long_path(const fs::path& path) { return fs::path(sys_path(path)); }

bool create_private_directories(const fs::path& dir, std::string* err) {
  if (dir.empty()) {
    set_err(err, win_error_text(ERROR_PATH_NOT_FOUND));
    return false;
  }
  DWORD e = create_directories_w(sys_path(dir), 0);
  if (e == ERROR_SUCCESS) return true;
  set_err(err, win_error_text(e));
  return false;
}

bool sync_file(const fs::path& path, std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid() || !::FlushFileBuffers(h.get())) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  return true;
}

void sync_rename(const fs::path& target) { (void)sync_file(target); }

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01.
std::int64_t filetime_ticks(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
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
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return identity_of(h.get(), info);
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
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  NameLook look;
  look.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  look.created = filetime_ticks(data.ftCreationTime);
  look.written = filetime_ticks(data.ftLastWriteTime);
  FileState out;
  out.size = look.size;
  out.mtime_ns = ticks_to_unix_ns(look.written);
  if (auto known = known_identities().settled(name, look, out.mtime_ns)) {
    out.identity = *known;
    return out;
  }
  UniqueHandle h(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // Size and times from the same handle as the identity, in case the name
  // was replaced since the look.
  look.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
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

bool entry_exists(const fs::path& path) {
  return ::GetFileAttributesW(sys_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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
  std::wstring pattern = sys_path(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
    pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    set_err(err, win_error_text(::GetLastError()));
    return std::nullopt;
  }
  std::vector<fs::path> names;
  DWORD e = ERROR_SUCCESS;
  do {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
  } while (::FindNextFileW(find, &data));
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
  std::optional<std::string> read_rest(std::string* err) override {
    std::string text;
    char buf[64 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h_.get(), buf, sizeof buf, &got, nullptr)) {
        set_err(err, win_error_text(::GetLastError()));
        return std::nullopt;
      }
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
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    set_err(err, win_error_text(::GetLastError()));
    return nullptr;
  }
  return std::make_unique<WinReadableFile>(std::move(h));
}

std::optional<std::string> read_whole_file(const fs::path& path, std::string* err) {
  auto file = open_for_reading(path, err);
  if (!file) return std::nullopt;
  return file->read_rest(err);
}

bool write_whole_file(const fs::path& path, std::string_view bytes, std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    set_err(err, win_error_text(::GetLastError()));
    return false;
  }
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &put, nullptr)) {
      set_err(err, win_error_text(::GetLastError()));
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx reads it (Windows 10 1607 and later):
// the flags share the place of ReplaceIfExists. Declared here because older
// headers lack the flags.
struct RenameInfoEx {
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
  UniqueHandle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
  if (!h.valid()) return ::GetLastError();
  std::vector<unsigned char> buf(offsetof(RenameInfoEx, name) +
                                 (to_full.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(to_full.size() * sizeof(WCHAR));
  std::memcpy(info->name, to_full.c_str(), (to_full.size() + 1) * sizeof(WCHAR));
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

bool rename_replacing(const fs::path& from, const fs::path& to, std::string* err) {
  const std::wstring src = sys_path(from), dst = sys_path(to);
  std::wstring dst_full = has_device_prefix(dst) ? dst : full_path_name(dst);
  // About half a second in all: long enough for a scanner or an old-style
  // reader to let go, short enough for a caller that holds a lock meanwhile.
  constexpr int kAttempts = 12;
  DWORD e = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    e = dst_full.empty() ? ERROR_NOT_SUPPORTED : posix_rename(src, dst_full);
    if (e == ERROR_SUCCESS) return true;
    if (rename_class_unsupported(e)) {
      if (::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
      e = ::GetLastError();
    }
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_LOCK_VIOLATION)
      break;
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
    OVERLAPPED ov{};
    ::UnlockFileEx(h_.get(), 0, 1, 0, &ov);
  }

 private:
  UniqueHandle h_;
};
}  // namespace

std::unique_ptr<FileLock> lock_file(const fs::path& path, std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    set_err(err, last_error_text("CreateFileW(" + path_to_utf8(path) + ")"));
    return nullptr;
  }
  OVERLAPPED ov{};
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    set_err(err, last_error_text("LockFileEx(" + path_to_utf8(path) + ")"));
    return nullptr;
  }
  return std::make_unique<WinFileLock>(std::move(h));
}

std::unique_ptr<FileLock> try_lock_file(const fs::path& path,
                                        std::chrono::milliseconds wait,
                                        std::string* err) {
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    set_err(err, last_error_text("CreateFileW(" + path_to_utf8(path) + ")"));
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED ov{};
    if (::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                     0, 1, 0, &ov)) {
      return std::make_unique<WinFileLock>(std::move(h));
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      set_err(err, last_error_text("LockFileEx(" + path_to_utf8(path) + ")"));
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    ::Sleep(1);
  }
}

// ---- Clock and local time ------------------------------------------------

namespace {

constexpr std::int64_t kUnixToFileTime = 11644473600;  // seconds 1601 -> 1970
// What SYSTEMTIME can hold, a day in from either end so that the local
// time stays representable too.
const std::int64_t kFirstConvertible = detail::days_from_civil(1601, 1, 2) * 86400;
const std::int64_t kLastConvertible = detail::days_from_civil(30827, 12, 30) * 86400;

// UTC to local time with the rules in force in that year. Systems without
// SystemTimeToTzSpecificLocalTimeEx (wine) get the same from that year's
// time zone information.
bool utc_to_local(const SYSTEMTIME& utc, SYSTEMTIME* local) {
  using ToLocalEx = BOOL(WINAPI*)(const DYNAMIC_TIME_ZONE_INFORMATION*,
                                  const SYSTEMTIME*, LPSYSTEMTIME);
  static const ToLocalEx to_local_ex = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<ToLocalEx>(reinterpret_cast<void*>(
                        ::GetProcAddress(kernel, "SystemTimeToTzSpecificLocalTimeEx")))
                  : nullptr;
  }();
  DYNAMIC_TIME_ZONE_INFORMATION dtz{};
  if (::GetDynamicTimeZoneInformation(&dtz) == TIME_ZONE_ID_INVALID) return false;
  if (to_local_ex) return to_local_ex(&dtz, &utc, local) != FALSE;
  TIME_ZONE_INFORMATION tz{};
  if (::GetTimeZoneInformationForYear(utc.wYear, &dtz, &tz))
    return ::SystemTimeToTzSpecificLocalTime(&tz, &utc, local) != FALSE;
  return ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, local) != FALSE;
}

bool system_local_time(std::int64_t unix_seconds, SYSTEMTIME* local,
                       std::int32_t* offset) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(unix_seconds + kUnixToFileTime) * 10000000ULL;
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME utc;
  if (!::FileTimeToSystemTime(&ft, &utc) || !utc_to_local(utc, local)) return false;
  FILETIME lft;
  if (!::SystemTimeToFileTime(local, &lft)) return false;
  ULARGE_INTEGER l{};
  l.LowPart = lft.dwLowDateTime;
  l.HighPart = lft.dwHighDateTime;
  *offset = static_cast<std::int32_t>(
      (static_cast<long long>(l.QuadPart) - static_cast<long long>(u.QuadPart)) / 10000000LL);
  return true;
}

}  // namespace

LocalTime local_time(std::int64_t unix_seconds) {
  SYSTEMTIME st;
  std::int32_t offset = 0;
  if (unix_seconds >= kFirstConvertible && unix_seconds <= kLastConvertible &&
      system_local_time(unix_seconds, &st, &offset)) {
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.utc_offset_seconds = offset;
    return t;
  }
  std::int64_t nearest = std::clamp(unix_seconds, kFirstConvertible, kLastConvertible);
  if (!system_local_time(nearest, &st, &offset)) offset = 0;
  return detail::local_time_from_offset(unix_seconds, offset);
}

// ---- Processes -----------------------------------------------------------

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return false;
  // A handle held somewhere keeps an ended process openable.
  DWORD code = 0;
  return !::GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE;
}

bool process_runs_this_executable(std::uint32_t pid) {
  if (pid == 0) return false;
  static const std::optional<fs::path> mine = current_exe_path();
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  if (!mine || !h.valid() || !::GetExitCodeProcess(h.get(), &code) || code != STILL_ACTIVE)
    return false;
  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(h.get(), 0, image.data(), &n)) {
      image.resize(n);
      break;
    }
    // Unreadable (another user's process, say): not ours.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() > 32768) return false;
    image.resize(image.size() * 2);
  }
  const std::wstring theirs = fs::path(image).filename().wstring();
  const std::wstring own = mine->filename().wstring();
  return ::CompareStringOrdinal(theirs.c_str(), static_cast<int>(theirs.size()), own.c_str(),
                                static_cast<int>(own.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::vector<ProcessEntry>> process_table() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  std::vector<ProcessEntry> table;
  PROCESSENTRY32W pe;
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap.get(), &pe); more;
       pe.dwSize = sizeof pe, more = ::Process32NextW(snap.get(), &pe)) {
    std::size_t len = 0;
    while (len < MAX_PATH && pe.szExeFile[len] != L'\0') ++len;
    table.push_back({pe.th32ProcessID, pe.th32ParentProcessID,
                     narrow(std::wstring_view(pe.szExeFile, len))});
  }
  return table;
}

std::optional<fs::path> current_exe_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // truncated
  }
}

namespace {
void flush_held_back_output();
}  // namespace

[[noreturn]] void exit_process(int status) {
  flush_held_back_output();
  std::fflush(stdout);
  std::fflush(stderr);
  // The CRT's _exit ends the process without atexit handlers or static
  // destructors.
  ::_exit(status);
}

namespace {

class WinChild final : public ChildProcess {
 public:
  WinChild(UniqueHandle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      DWORD ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
      DWORD r = ::WaitForSingleObject(process_.get(), ms);
      if (r == WAIT_OBJECT_0) break;
      if (r != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    status_ = static_cast<int>(code);
    process_.reset();  // lets the system forget the ended process
    return status_;
  }

  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!status_ && process_.valid()) ::TerminateProcess(process_.get(), 1);
  }

 private:
  UniqueHandle process_;
  DWORD pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

// Quoting that CommandLineToArgvW and the C runtimes undo exactly:
// backslashes are literal except before a quote, where they are doubled.
void append_quoted(std::wstring* cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *cmd += arg;
    return;
  }
  *cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd->append(backslashes * 2 + 1, L'\\');
    } else {
      cmd->append(backslashes, L'\\');
    }
    *cmd += arg[i];
  }
  *cmd += L'"';
}

std::wstring environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> unset, set_names, set_entries;
  for (const auto& name : options.unset_env) unset.push_back(widen(name));
  for (const auto& [name, value] : options.set_env) {
    std::wstring wname = widen(name);
    // The last setting of a name wins.
    for (std::size_t i = 0; i < set_names.size(); ++i) {
      if (same_name(set_names[i], wname)) {
        set_names.erase(set_names.begin() + static_cast<std::ptrdiff_t>(i));
        set_entries.erase(set_entries.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    set_names.push_back(wname);
    set_entries.push_back(wname + L"=" + widen(value));
  }
  std::vector<std::wstring> entries;
  for (auto& entry : environment_entries()) {
    auto name = entry_name(entry);
    auto matches = [&](const std::wstring& n) { return same_name(n, name); };
    if (std::any_of(unset.begin(), unset.end(), matches) ||
        std::any_of(set_names.begin(), set_names.end(), matches))
      continue;
    entries.push_back(std::move(entry));
  }
  entries.insert(entries.end(), set_entries.begin(), set_entries.end());
  // Windows expects the block sorted by name, case-insensitively.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    auto na = entry_name(a), nb = entry_name(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                  static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of one of our standard handles, or null when there is
// none to pass on.
UniqueHandle inheritable_std_handle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return UniqueHandle();
  return UniqueHandle(dup);
}

class AttributeList {
 public:
  bool init(std::string* err) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) {
      set_err(err, last_error_text("InitializeProcThreadAttributeList"));
      return false;
    }
    buf_.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      set_err(err, last_error_text("InitializeProcThreadAttributeList"));
      buf_.clear();
      return false;
    }
    return true;
  }
  ~AttributeList() {
    if (!buf_.empty()) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::vector<unsigned char> buf_;
};

}  // namespace

std::unique_ptr<ChildProcess> spawn(const fs::path& exe,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options,
                                    std::string* err) {
  // The program is quoted as a whole: C runtimes read the first argument up
  // to the next quote, without escapes.
  std::wstring cmd = L"\"" + exe.native() + L"\"";
  for (const auto& a : args) {
    cmd += L' ';
    append_quoted(&cmd, widen(a));
  }
  std::wstring env = environment_block(options);

  // The child's standard handles are inheritable, but the handle list below
  // passes only these, so spawns on other threads never get them.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto open = [&](const fs::path& p, DWORD access, DWORD disposition, UniqueHandle* out) {
    out->reset(::CreateFileW(p.c_str(), access, kShareAll, &inherit, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out->valid()) {
      set_err(err, last_error_text("CreateFileW(" + path_to_utf8(p) + ")"));
      return false;
    }
    return true;
  };
  UniqueHandle in, out, errh;
  if (!open(options.stdin_file.empty() ? fs::path(L"NUL") : options.stdin_file,
            GENERIC_READ, OPEN_EXISTING, &in))
    return nullptr;
  if (options.stdout_file.empty()) {
    out = inheritable_std_handle(STD_OUTPUT_HANDLE);
  } else if (!open(options.stdout_file, GENERIC_WRITE, CREATE_ALWAYS, &out)) {
    return nullptr;
  }
  // One handle for both streams when they name one file, so neither
  // overwrites the other.
  bool shared = !options.stderr_file.empty() && options.stderr_file == options.stdout_file;
  if (options.stderr_file.empty()) {
    errh = inheritable_std_handle(STD_ERROR_HANDLE);
  } else if (!shared && !open(options.stderr_file, GENERIC_WRITE, CREATE_ALWAYS, &errh)) {
    return nullptr;
  }
  HANDLE err_handle = shared ? out.get() : errh.get();

  std::vector<HANDLE> handles;
  for (HANDLE h : {in.get(), out.get(), err_handle})
    if (h && std::find(handles.begin(), handles.end(), h) == handles.end())
      handles.push_back(h);
  AttributeList attrs;
  if (!attrs.init(err)) return nullptr;
  if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles.data(), handles.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    set_err(err, last_error_text("UpdateProcThreadAttribute"));
    return nullptr;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err_handle;
  si.lpAttributeList = attrs.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        options.cwd.empty() ? nullptr : options.cwd.c_str(),
                        &si.StartupInfo, &pi)) {
    set_err(err, last_error_text("CreateProcessW(" + path_to_utf8(exe) + ")"));
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(UniqueHandle(pi.hProcess), pi.dwProcessId);
}

// ---- Helper tools --------------------------------------------------------

namespace {

bool is_regular_file(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// PATH look-up done here instead of by CreateProcessW, whose own search
// tries the application's and the current directory first: a tool run inside
// some project must never pick up a program of that name from the project.
std::optional<std::wstring> find_tool(const std::string& program) {
  std::wstring name = widen(program);
  if (fs::path(name).extension().empty()) name += L".exe";
  if (name.find_first_of(L"\\/") != std::wstring::npos) {
    if (is_regular_file(name)) return name;
    return std::nullopt;
  }
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::wstring list = widen(*path);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(L';', start);
    std::wstring dir = list.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty() && fs::path(dir).is_absolute()) {
      std::wstring candidate = (fs::path(dir) / name).native();
      if (is_regular_file(candidate)) return candidate;
    }
    if (end == std::wstring::npos) return std::nullopt;
    start = end + 1;
  }
}

// A job whose processes all end when its last handle is closed. Processes
// started by a member join it (no breakaway is allowed).
UniqueHandle new_kill_on_close_job(std::string* err) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    set_err(err, last_error_text("CreateJobObjectW"));
    return UniqueHandle();
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    set_err(err, last_error_text("SetInformationJobObject"));
    return UniqueHandle();
  }
  return job;
}

// Moves whatever the pipe holds now into *out without blocking.
void drain_pipe(HANDLE pipe, std::string* out) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
        available == 0)
      return;
    std::string buf(available, '\0');
    DWORD got = 0;
    if (!::ReadFile(pipe, buf.data(), available, &got, nullptr) || got == 0) return;
    out->append(buf.data(), got);
  }
}

}  // namespace

std::optional<ToolRun> run_tool(const std::string& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds limit,
                                std::string* err) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto exe = find_tool(program);
  if (!exe) {
    set_err(err, program + ": not found on PATH");
    return std::nullopt;
  }
  std::wstring cmd = L"\"" + *exe + L"\"";
  for (const auto& a : args) {
    cmd += L' ';
    append_quoted(&cmd, widen(a));
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 64 * 1024)) {
    set_err(err, last_error_text("CreatePipe"));
    return std::nullopt;
  }
  UniqueHandle out_read(read_end), out_write(write_end);
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle in(::CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  UniqueHandle errh(::CreateFileW(L"NUL", GENERIC_WRITE, kShareAll, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid() || !errh.valid()) {
    set_err(err, last_error_text("CreateFileW(NUL)"));
    return std::nullopt;
  }

  // Only these three handles reach the tool, whatever else is inheritable.
  HANDLE handles[] = {in.get(), out_write.get(), errh.get()};
  AttributeList attrs;
  if (!attrs.init(err)) return std::nullopt;
  if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, sizeof handles, nullptr, nullptr)) {
    set_err(err, last_error_text("UpdateProcThreadAttribute"));
    return std::nullopt;
  }
  // The tool on PATH is often a launcher that starts the real program and
  // waits (git's cmd\git.exe): the tool and all it starts run in a job that
  // ends them together on a time-out, and at the latest when the job is
  // closed on the way out of this function.
  UniqueHandle job = new_kill_on_close_job(err);
  if (!job.valid()) return std::nullopt;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = errh.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes.
  if (!::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    set_err(err, last_error_text("CreateProcessW(" + narrow(*exe) + ")"));
    return std::nullopt;
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get()) ||
      ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    set_err(err, last_error_text("starting " + narrow(*exe) + " in a job"));
    ::TerminateProcess(process.get(), 1);
    return std::nullopt;
  }
  thread.reset();
  out_write.reset();

  // Anonymous pipes have no overlapped reads: drain what has arrived while
  // waiting on the process in short steps, so a full pipe never stalls it.
  ToolRun run;
  for (;;) {
    drain_pipe(out_read.get(), &run.out);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::TerminateJobObject(job.get(), 1);
      ::WaitForSingleObject(process.get(), 1000);
      set_err(err, program + ": no result within " + std::to_string(limit.count()) +
                       " ms");
      return std::nullopt;
    }
    DWORD step = static_cast<DWORD>(std::min<long long>(left.count(), 5));
    if (::WaitForSingleObject(process.get(), step) == WAIT_OBJECT_0) break;
  }
  drain_pipe(out_read.get(), &run.out);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    set_err(err, last_error_text("GetExitCodeProcess"));
    return std::nullopt;
  }
  run.status = static_cast<int>(code);
  return run;
}

// ---- Resolved paths ------------------------------------------------------

std::optional<fs::path> resolved_path(const fs::path& path) {
  // No access rights are needed to ask for the name; backup semantics lets
  // the same call open directories.
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, kFlags);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  DWORD got = ::GetFinalPathNameByHandleW(h.get(), buf.data(), n, kFlags);
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  return fs::path(buf);
}

// ---- Console interrupt ---------------------------------------------------

namespace {

std::atomic<HANDLE> g_interrupt_semaphore{nullptr};
// Whether this process runs in session 0, the services' session.
std::atomic<bool> g_in_session_zero{false};

BOOL WINAPI on_console_event(DWORD type) {
  // A sign-out does not say whose: in session 0 (a listener started by a
  // service such as an SSH server or a CI agent) every user's sign-out
  // arrives here, and none of them is ours.
  if (type == CTRL_LOGOFF_EVENT && g_in_session_zero.load()) return TRUE;
  // Every event counts as handled, so the default (ending the process) never
  // runs; the callback runs on its own thread.
  ::ReleaseSemaphore(g_interrupt_semaphore.load(), 1, nullptr);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
      type == CTRL_SHUTDOWN_EVENT) {
    // For these the system ends the process as soon as the handler returns
    // (or after about five seconds). Held here, the handler gives the loop
    // time to notice the flag and withdraw its registration first; its exit
    // ends this wait.
    ::Sleep(4500);
  }
  return TRUE;
}

void name_this_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto fn = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (fn) fn(::GetCurrentThread(), name);
}

void interrupt_thread(HANDLE semaphore, std::function<void()> callback) {
  name_this_thread(L"ctrl-c");
  for (;;) {
    if (::WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) {
      std::string line = "Critical system error while waiting for Ctrl-C: " +
                         win_error_text(::GetLastError()) + "\n";
      write_standard_error(line);
      return;
    }
    callback();
  }
}

}  // namespace

namespace {

// Writes all of text to a console as UTF-16, in pieces small enough for any
// console host, never splitting a surrogate pair.
bool write_console(HANDLE console, std::wstring_view text, std::string* err) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kPiece);
    if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    DWORD put = 0;
    if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(n), &put, nullptr)) {
      set_err(err, win_error_text(::GetLastError()));
      return false;
    }
    if (put == 0) {
      set_err(err, "WriteConsoleW: no characters written");
      return false;
    }
    text.remove_prefix(put);
  }
  return true;
}

// One standard stream. The console belongs to the host and to every program
// in it, so its code page is never changed: a console gets UTF-16 through
// WriteConsoleW, holding back a character cut short until the next write
// completes it; a pipe or file gets the UTF-8 bytes as they are, through the
// C runtime (in binary mode since init_process). One writer at a time, so
// texts from several threads never interleave.
class StandardStream {
 public:
  StandardStream(DWORD which, std::FILE* crt) : which_(which), crt_(crt) {}

  bool write(std::string_view text, std::string* err) {
    std::lock_guard<std::mutex> lock(mu_);
    HANDLE h = ::GetStdHandle(which_);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
      std::fflush(crt_);  // whatever the runtime still holds goes first
      pending_.append(text);
      const std::size_t whole = utf8_complete_prefix(pending_);
      std::wstring wide = widen(std::string_view(pending_).substr(0, whole));
      pending_.erase(0, whole);
      return write_console(h, wide, err);
    }
    std::string bytes = std::exchange(pending_, std::string());
    bytes.append(text);
    return write_bytes(bytes, err);
  }

  // A tail still held back goes out as it is (the console shows U+FFFD).
  // Skipped while another thread is in the middle of a write.
  void flush_pending() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || pending_.empty()) return;
    HANDLE h = ::GetStdHandle(which_);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
      (void)write_console(h, widen(pending_), nullptr);  // ending anyway
    pending_.clear();
  }

 private:
  bool write_bytes(std::string_view bytes, std::string* err) {
    ::SetLastError(0);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), crt_) == bytes.size() &&
        std::fflush(crt_) == 0) {
      return true;
    }
    // A failed WriteFile leaves its code; a failure inside the runtime only
    // errno.
    const DWORD code = ::GetLastError();
    set_err(err, code != 0 ? win_error_text(code) : std::string(std::strerror(errno)));
    std::clearerr(crt_);
    return false;
  }

  const DWORD which_;
  std::FILE* const crt_;
  std::mutex mu_;
  std::string pending_;
};

StandardStream& standard_output() {
  // Never destroyed: other threads may write while the process ends.
  static auto* stream = new StandardStream(STD_OUTPUT_HANDLE, stdout);
  return *stream;
}

StandardStream& standard_error() {
  static auto* stream = new StandardStream(STD_ERROR_HANDLE, stderr);
  return *stream;
}

void flush_held_back_output() {
  standard_output().flush_pending();
  standard_error().flush_pending();
}

}  // namespace

bool write_standard_output(const std::string& text, std::string* err) {
  return standard_output().write(text, err);
}

void write_standard_error(const std::string& text) {
  (void)standard_error().write(text, nullptr);  // nobody to tell
}

bool install_interrupt_callback(std::function<void()> callback) {
  static std::mutex mu;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mu);
  if (installed || !callback) return false;
  HANDLE sem = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (!sem) return false;
  g_interrupt_semaphore.store(sem);
  DWORD session = 0;
  // When the session cannot be told, a sign-out ends the listener in order.
  g_in_session_zero.store(::ProcessIdToSessionId(::GetCurrentProcessId(), &session) &&
                          session == 0);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    ::CloseHandle(sem);
    return false;
  }
  try {
    // Events that arrive before the thread runs wait in the semaphore.
    std::thread(interrupt_thread, sem, std::move(callback)).detach();
  } catch (...) {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    return false;
  }
  installed = true;
  return true;
}

// ---- Sockets -------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once, on first use, and never stopped.
bool winsock_ready(std::string* err) {
  struct Startup {
    int code;
    Startup() {
      WSADATA data;
      code = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
  };
  static Startup startup;
  if (startup.code != 0) set_err(err, step_error("WSAStartup", static_cast<DWORD>(startup.code)));
  return startup.code == 0;
}

std::string wsa_text() { return win_error_text(static_cast<DWORD>(::WSAGetLastError())); }

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(UniqueSocket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    if (this != &o) reset(std::exchange(o.s_, INVALID_SOCKET));
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Sockets are kernel handles that child processes would otherwise inherit.
SOCKET new_socket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET)
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

int ms_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The sid of the user that a process token belongs to.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return std::nullopt;
  return buf;
}

// The process that owns the socket whose local end is `local` and whose
// remote end is `remote`, or with `listening` the socket listening at
// `local` (bound to it or to the wildcard address); 0 when unknown.
DWORD tcp_owner(const sockaddr_storage& local, const sockaddr_storage& remote,
                bool listening = false) {
  ULONG family = local.ss_family;
  // Kept between calls: a buffer that fits the table spares the call that
  // only asks for the size, and the table walk is the costly part.
  thread_local std::vector<unsigned char> buf;
  bool filled = false;
  for (int attempt = 0; attempt < 5 && !filled; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE,
                                    family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) {
      filled = !buf.empty();
    } else if (r == ERROR_INSUFFICIENT_BUFFER) {
      buf.assign(size + size / 4, 0);  // room for connections made meanwhile
    } else {
      return 0;
    }
  }
  if (!filled) return 0;
  if (family == AF_INET) {
    auto& l = reinterpret_cast<const sockaddr_in&>(local);
    auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (listening) {
        if (row.dwState == MIB_TCP_STATE_LISTEN &&
            static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
            (row.dwLocalAddr == l.sin_addr.s_addr || row.dwLocalAddr == INADDR_ANY))
          return row.dwOwningPid;
        continue;
      }
      if (row.dwLocalAddr == l.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
          row.dwRemoteAddr == r.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == r.sin_port)
        return row.dwOwningPid;
    }
  } else if (family == AF_INET6) {
    auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    static const unsigned char kAny6[16] = {};
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (listening) {
        if (row.dwState == MIB_TCP_STATE_LISTEN &&
            static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
            (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 ||
             std::memcmp(row.ucLocalAddr, kAny6, 16) == 0))
          return row.dwOwningPid;
        continue;
      }
      if (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
          std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwRemotePort) == r.sin6_port)
        return row.dwOwningPid;
    }
  }
  return 0;
}

constexpr int kPollSliceMs = 250;

class WinStream final : public TcpStream {
 public:
  explicit WinStream(UniqueSocket s) : s_(std::move(s)) {}
  // An accepted stream: `local` is its listening socket's address, `remote`
  // the peer's as accept returned it.
  WinStream(UniqueSocket s, const sockaddr_storage& local,
            const sockaddr_storage& remote)
      : s_(std::move(s)), ends_(Ends{local, remote}) {}

  long long read_some(char* buf, std::size_t n, Clock::time_point deadline,
                      std::string* err) override {
    for (;;) {
      WSAPOLLFD p{};
      p.fd = s_.get();
      p.events = POLLRDNORM;
      // Waits in slices: wine's WSAPoll can miss an end of stream that came
      // in just before the call, so each slice ends with a direct look.
      int r = ::WSAPoll(&p, 1, std::min(ms_until(deadline), kPollSliceMs));
      if (r == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEINTR) continue;
        set_err(err, "WSAPoll: " + wsa_text());
        return -1;
      }
      if (r == 0 && !input_waiting()) {
        if (Clock::now() < deadline) continue;  // woke early
        set_err(err, "timed out");
        return -1;
      }
      int got = ::recv(s_.get(), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
      if (got != SOCKET_ERROR) return got;
      int e = ::WSAGetLastError();
      if (e == WSAEINTR || e == WSAEWOULDBLOCK) continue;
      set_err(err, step_error("recv", static_cast<DWORD>(e)));
      return -1;
    }
  }

  bool write_all(const char* data, std::size_t n, Clock::time_point deadline,
                 std::string* err) override {
    if (deadline != Clock::time_point::max()) {
      // A blocking send waits this long at most; after a time-out the
      // stream is only good for closing, which is all a caller then does.
      DWORD ms = static_cast<DWORD>(std::max(1, ms_until(deadline)));
      (void)::setsockopt(s_.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                         sizeof ms);
    }
    while (n > 0) {
      int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int sent = ::send(s_.get(), data, chunk, 0);
      if (sent == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEINTR) continue;
        set_err(err, "send: " + wsa_text());
        return false;
      }
      if (sent == 0) {
        set_err(err, "send: no bytes written");
        return false;
      }
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Whether a recv would return at once: data, end of stream or an error.
  bool input_waiting() {
    if (!set_blocking(s_.get(), false)) return false;
    char c;
    int got = ::recv(s_.get(), &c, 1, MSG_PEEK);
    bool waiting = got != SOCKET_ERROR || ::WSAGetLastError() != WSAEWOULDBLOCK;
    (void)set_blocking(s_.get(), true);
    return waiting;
  }

  bool shutdown_write(std::string* err) override {
    if (::shutdown(s_.get(), SD_SEND) == 0) return true;
    set_err(err, "shutdown: " + wsa_text());
    return false;
  }

  bool close_orderly(std::string* err) override {
    if (!s_.valid()) {
      set_err(err, "stream already closed");
      return false;
    }
    LINGER l{0, 0};
    if (::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                     sizeof l) != 0) {
      set_err(err, "setsockopt(SO_LINGER): " + wsa_text());
      s_.reset();  // still armed: this close resets
      return false;
    }
    if (::closesocket(s_.release()) != 0) {
      set_err(err, "closesocket: " + wsa_text());
      return false;
    }
    return true;
  }

  void close_with_reset() override {
    if (!s_.valid()) return;
    // A zero linger time makes closesocket reset the connection.
    LINGER l{1, 0};
    (void)::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                       sizeof l);
    s_.reset();
  }

  bool peer_is_same_user(std::string* why) override {
    sockaddr_storage mine{}, theirs{};
    if (!socket_ends(&mine, &theirs, why)) return false;
    // The peer's own socket: its local end is our remote end. The table
    // names no owner (pid 0) for a socket its process has closed, and wine
    // reports 0 for every loopback socket; older senders close right after
    // writing, so an unknown owner is let in.
    DWORD pid = tcp_owner(theirs, mine);
    if (pid == 0) return true;
    // Once the owner is known, whatever cannot be checked is refused: a
    // process of another user is exactly the one that cannot be opened. A
    // refused sender queues its message instead.
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_INVALID_PARAMETER) return true;  // gone: as pid 0
      set_err(why, "peer process " + std::to_string(pid) + " cannot be checked: " +
                       win_error_text(code));
      return false;
    }
    auto theirs_user = token_user(process.get());
    static auto my_user = token_user(::GetCurrentProcess());  // only read
    if (!theirs_user || !my_user) {
      set_err(why, "owner of peer process " + std::to_string(pid) + " cannot be read");
      return false;
    }
    if (::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs_user->data())->User.Sid,
                   reinterpret_cast<TOKEN_USER*>(my_user->data())->User.Sid))
      return true;
    set_err(why, "peer process " + std::to_string(pid) + " belongs to another user");
    return false;
  }

  bool peer_is_held_by(std::uint32_t pid, std::string* why) override {
    sockaddr_storage mine{}, theirs{};
    if (!socket_ends(&mine, &theirs, why)) return false;
    // The peer's own row or, while the connection waits to be accepted, the
    // listening row it waits on.
    DWORD owner = tcp_owner(theirs, mine);
    if (owner == 0) owner = tcp_owner(theirs, mine, /*listening=*/true);
    if (owner != 0) {
      if (owner == pid) return true;
      set_err(why, "the peer's socket is process " + std::to_string(owner) + "'s, not " +
                       std::to_string(pid) + "'s");
      return false;
    }
    // No owner named (wine): at least a live process of this user.
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    DWORD code = 0;
    if (!process.valid() || !::GetExitCodeProcess(process.get(), &code) ||
        code != STILL_ACTIVE) {
      set_err(why, "process " + std::to_string(pid) + " is not running");
      return false;
    }
    auto theirs_user = token_user(process.get());
    static auto my_user = token_user(::GetCurrentProcess());  // only read
    if (!theirs_user || !my_user ||
        !::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs_user->data())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(my_user->data())->User.Sid)) {
      set_err(why, "process " + std::to_string(pid) + " is not this user's");
      return false;
    }
    return true;
  }

 private:
  // Our end and the peer's, as accepted or as the system reports them.
  bool socket_ends(sockaddr_storage* mine, sockaddr_storage* theirs, std::string* why) {
    int ml = sizeof *mine, tl = sizeof *theirs;
    if (ends_) {
      *mine = ends_->local;
      *theirs = ends_->remote;
    } else if (::getsockname(s_.get(), reinterpret_cast<sockaddr*>(mine), &ml) != 0 ||
               ::getpeername(s_.get(), reinterpret_cast<sockaddr*>(theirs), &tl) != 0) {
      set_err(why, "getpeername: " + wsa_text());
      return false;
    }
    return true;
  }

  struct Ends {
    sockaddr_storage local, remote;
  };
  UniqueSocket s_;
  std::optional<Ends> ends_;
};

class WinListener final : public TcpListener {
 public:
  WinListener(UniqueSocket s, const sockaddr_storage& local)
      : s_(std::move(s)), local_(local) {}

  std::optional<std::string> local_address(std::string* err) override {
    sockaddr_in sin{};
    int len = sizeof sin;
    if (::getsockname(s_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      set_err(err, wsa_text());
      return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
  }

  bool wait_pending(int timeout_ms) override {
    WSAPOLLFD p{};
    p.fd = s_.get();
    p.events = POLLRDNORM;
    int r = ::WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    return r > 0 && (p.revents & POLLRDNORM) != 0;
  }

  std::unique_ptr<TcpStream> accept() override {
    sockaddr_storage peer{};
    int len = sizeof peer;
    UniqueSocket conn(::accept(s_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    if (!conn.valid()) return nullptr;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()), HANDLE_FLAG_INHERIT, 0);
    if (!set_blocking(conn.get(), true)) return nullptr;
    // Until close_orderly, every close resets, the system's own close of a
    // killed process included: a peer never mistakes an end for an answer.
    LINGER l{1, 0};
    if (::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                     sizeof l) != 0) {
      return nullptr;
    }
    return std::make_unique<WinStream>(std::move(conn), local_, peer);
  }

 private:
  UniqueSocket s_;
  sockaddr_storage local_;
};

}  // namespace

std::unique_ptr<TcpStream> tcp_connect(const std::string& host,
                                       std::uint16_t port,
                                       std::chrono::milliseconds timeout,
                                       std::string* err) {
  if (!winsock_ready(err)) return nullptr;
  sockaddr_storage ss{};
  int len = 0;
  std::string shown;
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    len = sizeof sin;
    shown = host + ":" + std::to_string(port);
  } else if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    len = sizeof sin6;
    shown = "[" + host + "]:" + std::to_string(port);
  } else {
    set_err(err, "connect(" + host + ":" + std::to_string(port) + "): invalid IP address");
    return nullptr;
  }
  auto fail = [&](int code) {
    set_err(err, step_error("connect(" + shown + ")", static_cast<DWORD>(code)));
    return nullptr;
  };

  UniqueSocket s(new_socket(ss.ss_family));
  if (!s.valid() || !set_blocking(s.get(), false)) return fail(::WSAGetLastError());
  // Windows answers a refused SYN by sending it again, for about two
  // seconds even on loopback; without retransmissions a dead listener's
  // port is refused at once. Best effort: older systems keep the default.
  TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                 TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  (void)::WSAIoctl(s.get(), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned,
                   nullptr, nullptr);
  auto deadline = Clock::now() + timeout;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(::WSAGetLastError());
    // select rather than WSAPoll: older WSAPoll never reports a refused
    // connection.
    for (;;) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s.get(), &writable);
      FD_SET(s.get(), &failed);
      int ms = ms_until(deadline);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r == SOCKET_ERROR) return fail(::WSAGetLastError());
      if (r == 0) {
        if (Clock::now() < deadline) continue;
        set_err(err, "connect(" + shown + "): timed out");
        return nullptr;
      }
      break;
    }
    int so_error = 0;
    int sl = sizeof so_error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                     &sl) != 0)
      return fail(::WSAGetLastError());
    if (so_error != 0) return fail(so_error);
  }
  if (!set_blocking(s.get(), true)) return fail(::WSAGetLastError());
  return std::make_unique<WinStream>(std::move(s));
}

std::unique_ptr<TcpListener> tcp_listen_loopback(int backlog,
                                                 std::string* err) {
  if (!winsock_ready(err)) return nullptr;
  UniqueSocket s(new_socket(AF_INET));
  if (!s.valid()) {
    set_err(err, wsa_text());
    return nullptr;
  }
  // No other socket may take over the port while we hold it.
  BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(s.get(), backlog) != 0) {
    set_err(err, wsa_text());
    return nullptr;
  }
  sockaddr_storage local{};
  int len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    set_err(err, wsa_text());
    return nullptr;
  }
  return std::make_unique<WinListener>(std::move(s), local);
}

}  // namespace zelk::platform
