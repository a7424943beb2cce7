// Registry addresses that may be connected to: loopback only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

struct LoopbackEndpoint {
  std::string host;  // dotted IPv4 in 127.0.0.0/8, or "::1"
  std::uint16_t port = 0;
};
// "127.x.y.z:port" or "[::1]:port" with a port from 1 to 65535; nullopt for
// anything else, so no other host is ever contacted.
std::optional<LoopbackEndpoint> parse_loopback_address(
    const std::string& address);

}  // namespace zelk
