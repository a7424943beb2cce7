// Owner locks on POSIX: flock on the lock file. A flock belongs to the open
// file description, which the kernel closes when the process dies, however
// it ends; the descriptor is close-on-exec, so no child keeps it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

namespace {

class PosixOwnerLock final : public OwnerLock {
 public:
  explicit PosixOwnerLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing fd_ right after releases the lock, should this fail.
  ~PosixOwnerLock() override { (void)::flock(fd_.get(), LOCK_UN); }

  bool set_content(std::string_view text, std::string* err) override {
    if (::ftruncate(fd_.get(), 0) != 0) {
      set_err(err, step_error("ftruncate", errno));
      return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done,
                           static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        set_err(err, step_error("pwrite", n < 0 ? errno : EIO));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<OwnerLock> take_owner_lock(const fs::path& path,
                                           std::chrono::milliseconds wait,
                                           std::string* err) {
  UniqueFd fd = open_locked(path, wait, err);
  if (!fd.valid()) return nullptr;
  return std::make_unique<PosixOwnerLock>(std::move(fd));
}

OwnerLockState owner_lock_state(const fs::path& path, std::string* err) {
  // Read-only and never created: a look must not leave files behind.
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return OwnerLockState::kFree;
    set_err(err, step_error("open(" + path.native() + ")", errno));
    return OwnerLockState::kUnknown;
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      // Closing fd on return releases it, should this fail.
      (void)::flock(fd.get(), LOCK_UN);
      return OwnerLockState::kFree;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return OwnerLockState::kHeld;
    set_err(err, step_error("flock(" + path.native() + ")", errno));
    return OwnerLockState::kUnknown;
  }
}

}  // namespace zelk::platform
