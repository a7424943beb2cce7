// A fatal stop ends the calling thread (in a listener process: the process)
// with "<message>: <cause>". It is the one exception allowed to leave a module;
// thread entry points and main() catch it.
#pragma once

#include <stdexcept>
#include <string>

#include "common/exit_status.h"

namespace zelk {

class FatalStop : public std::runtime_error {
 public:
  explicit FatalStop(const std::string& text) : std::runtime_error(text) {}
};

// Throws FatalStop with "<message>: <cause>".
[[noreturn]] inline void fatal_stop(const std::string& message,
                                    const std::string& cause) {
  throw FatalStop(message + ": " + cause);
}

}  // namespace zelk
