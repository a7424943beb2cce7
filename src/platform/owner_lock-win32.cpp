// Owner locks on Windows: LockFileEx on one byte of the lock file. The
// system releases a process's byte-range locks when the process ends,
// however it ends. Byte-range locks are mandatory on Windows (a locked byte
// cannot be read through another handle), so the locked byte lies far past
// any content, as SQLite places its lock bytes at 1 GiB: the content that
// names the owner stays readable. Every handle shares reading, writing and
// deletion, so testers can open the file while the owner holds it, and the
// handle is not inheritable, so no child keeps the lock.
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace win32;

namespace {

constexpr DWORD kLockByteLow = 0x40000000;

OVERLAPPED lock_byte() {
  OVERLAPPED ov{};
  ov.Offset = kLockByteLow;
  return ov;
}

class WinOwnerLock final : public OwnerLock {
 public:
  explicit WinOwnerLock(UniqueHandle h) : h_(std::move(h)) {}
  ~WinOwnerLock() override {
    OVERLAPPED ov = lock_byte();
    ::UnlockFileEx(h_.get(), 0, 1, 0, &ov);
  }

  bool set_content(std::string_view text, std::string* err) override {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(h_.get(), start, nullptr, FILE_BEGIN)) {
      set_err(err, last_error_text("SetFilePointerEx"));
      return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      if (!::WriteFile(h_.get(), text.data() + done,
                       static_cast<DWORD>(text.size() - done), &n, nullptr) ||
          n == 0) {
        set_err(err, last_error_text("WriteFile"));
        return false;
      }
      done += n;
    }
    if (!::SetEndOfFile(h_.get())) {
      set_err(err, last_error_text("SetEndOfFile"));
      return false;
    }
    return true;
  }

 private:
  UniqueHandle h_;
};

}  // namespace

std::unique_ptr<OwnerLock> take_owner_lock(const fs::path& path,
                                           std::chrono::milliseconds wait,
                                           std::string* err) {
  UniqueHandle h = open_locked(path, kLockByteLow, wait, err);
  if (!h.valid()) return nullptr;
  return std::make_unique<WinOwnerLock>(std::move(h));
}

OwnerLockState owner_lock_state(const fs::path& path, std::string* err) {
  // Read access is enough for a shared lock; OPEN_EXISTING creates nothing.
  UniqueHandle h(::CreateFileW(sys_path(path).c_str(), GENERIC_READ, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!h.valid()) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return OwnerLockState::kFree;
    set_err(err, step_error("CreateFileW(" + path_to_utf8(path) + ")", e));
    return OwnerLockState::kUnknown;
  }
  OVERLAPPED ov = lock_byte();
  if (::LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    OVERLAPPED un = lock_byte();
    ::UnlockFileEx(h.get(), 0, 1, 0, &un);
    return OwnerLockState::kFree;
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION) return OwnerLockState::kHeld;
  set_err(err, step_error("LockFileEx(" + path_to_utf8(path) + ")", e));
  return OwnerLockState::kUnknown;
}

}  // namespace zelk::platform
