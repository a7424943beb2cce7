// A value worked out from the environment and kept until this process
// changes its environment (platform::set_env, platform::unset_env): a
// listener reads its settings once, while tests that switch homes between
// cases still see each home. Safe to share between threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace zelk {

template <typename T>
class EnvCached {
 public:
  // The kept value, else make()'s, which is kept when keep(value) says so.
  // A make() that throws keeps nothing.
  template <typename Make, typename Keep>
  T get(Make make, Keep keep) {
    const std::uint64_t generation = platform::environment_generation();
    std::lock_guard<std::mutex> lock(mu_);
    if (value_ && generation_ == generation) return *value_;
    T value = make();
    if (keep(value)) {
      value_ = value;
      generation_ = generation;
    } else {
      value_.reset();
    }
    return value;
  }
  template <typename Make>
  T get(Make make) {
    return get(make, [](const T&) { return true; });
  }

 private:
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::optional<T> value_;
};

}  // namespace zelk
