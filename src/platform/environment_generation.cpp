// The count of environment changes, shared by both sides of the seam.
#include <atomic>

#include "platform/platform-internal.h"
#include "platform/platform.h"

namespace zelk::platform {

namespace {

std::atomic<std::uint64_t> environment_changes{0};

}  // namespace

void detail::environment_changed() {
  environment_changes.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t environment_generation() {
  return environment_changes.load(std::memory_order_acquire);
}

}  // namespace zelk::platform
