// The one registration of the interrupt callback that a process gets, the
// same on both sides of the seam.
#include <mutex>

#include "platform/platform-internal.h"
#include "platform/platform.h"

namespace zelk::platform {

bool install_interrupt_callback(std::function<void()> callback) {
  static std::mutex mu;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mu);
  if (installed || !callback) return false;
  installed = detail::start_interrupt_handling(std::move(callback));
  return installed;
}

}  // namespace zelk::platform
