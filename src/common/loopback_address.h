// Registry addresses that may be connected to: loopback only. The sender and
// `agents --prune` judge a row's address by this one rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

struct LoopbackEndpoint {
  std::string host;  // dotted IPv4 in 127.0.0.0/8, or "::1"
  std::uint16_t port = 0;
};

enum class AddressFault {
  Malformed,    // not "a.b.c.d:port" or "[v6]:port" with a port 1..65535
  NotLoopback,  // a well-formed address of another host
};

// "127.x.y.z:port" (decimal, no leading zeros) or "[v6]:port" where v6 is
// ::1 in any spelling, with a port from 1 to 65535. Host names are never
// accepted, so no other host is ever contacted. On nullopt, *fault (when
// given) says why.
std::optional<LoopbackEndpoint> parse_loopback_address(
    const std::string& address, AddressFault* fault = nullptr);

}  // namespace zelk
