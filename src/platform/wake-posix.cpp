// Wakers on POSIX: a pipe whose read end turns readable on the first wake
// and stays so, since nothing ever reads it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

using namespace posix;

namespace {

class PipeWaker final : public Waker {
 public:
  PipeWaker(UniqueFd read_end, UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

  void wake() override {
    if (woken_.exchange(true)) return;
    const char byte = 1;
    // The pipe is empty and non-blocking: one byte always fits.
    (void)!::write(write_end_.get(), &byte, 1);
  }
  bool woken() const override { return woken_.load(); }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_, write_end_;
  std::atomic<bool> woken_{false};
};

}  // namespace

std::shared_ptr<Waker> make_waker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::make_shared<PipeWaker>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

int posix::waker_fd(const Waker* waker) {
  const auto* pipe = dynamic_cast<const PipeWaker*>(waker);
  return pipe ? pipe->fd() : -1;
}

}  // namespace zelk::platform
