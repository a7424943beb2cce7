// The one rule by which the sender and `agents --prune` judge a registry
// address: loopback literals with a port, never a host name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/loopback_address.h"
#include "test_support.h"

namespace zelk {
namespace {

TEST(LoopbackAddress, OnlyLoopbackLiteralsWithAPort) {
  enum Verdict { Loopback, Malformed, NotLoopback };
  struct Case {
    std::string address;
    Verdict want;
    std::string host = {};  // as handed to connect
    std::uint16_t port = 0;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4000", Loopback, "127.0.0.1", 4000},
      {"127.255.3.9:1", Loopback, "127.255.3.9", 1},
      {"127.0.0.1:080", Loopback, "127.0.0.1", 80},
      {"[::1]:65535", Loopback, "::1", 65535},
      {"[0:0:0:0:0:0:0:1]:7", Loopback, "::1", 7},
      {"[0:0:0:0:0:0:0:0001]:7", Loopback, "::1", 7},
      {"[::0:1]:7", Loopback, "::1", 7},
      {"[0::1]:7", Loopback, "::1", 7},
      {"[::01]:7", Loopback, "::1", 7},
      // Ports: 1 to 65535, decimal digits only.
      {"127.0.0.1:0", Malformed},
      {"[::1]:0", Malformed},
      {"127.0.0.1:65536", Malformed},
      {"127.0.0.1:000080", Malformed},
      {"127.0.0.1:", Malformed},
      {"127.0.0.1", Malformed},
      {"127.0.0.1:+80", Malformed},
      {"127.0.0.1:-1", Malformed},
      {"127.0.0.1: 80", Malformed},
      // Not an IPv4 literal, or one that a parser might read as octal.
      {"127.0.0:80", Malformed},
      {"127.1:80", Malformed},
      {"127.0.0.1.5:80", Malformed},
      {"127.0.0.256:80", Malformed},
      {"127.0.0.01x:80", Malformed},
      {"127.0.0.01:80", Malformed},
      {"0177.0.0.1:80", Malformed},
      {"127.0.0.:80", Malformed},
      // Host names are never resolved.
      {"localhost:80", Malformed},
      {"listener.example:80", Malformed},
      {"[localhost]:80", Malformed},
      // IPv6 only in brackets, and only valid texts.
      {"::1:80", Malformed},
      {"[::1:80", Malformed},
      {"::1]:80", Malformed},
      {"[]:80", Malformed},
      {"[:::1]:80", Malformed},
      {"[1::2::1]:80", Malformed},
      {"[0:0:0:0:0:0:0:0:1]:80", Malformed},
      {"[00000::1]:80", Malformed},
      {"[::1%1]:80", Malformed},
      {"[::g]:80", Malformed},
      {"", Malformed},
      {"\x01\xfe\x7f garbage", Malformed},
      // Well-formed, but another host.
      {"128.0.0.1:80", NotLoopback},
      {"126.255.255.255:80", NotLoopback},
      {"10.0.0.1:80", NotLoopback},
      {"0.0.0.0:80", NotLoopback},
      {"[::]:80", NotLoopback},
      {"[::2]:80", NotLoopback},
      {"[::1:1]:80", NotLoopback},
      {"[1::1]:80", NotLoopback},
      {"[::10]:80", NotLoopback},
      {"[::ffff:127.0.0.1]:80", NotLoopback},
      {"[::127.0.0.1]:80", NotLoopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::printable(c.address));
    AddressFault fault = AddressFault::Malformed;
    auto got = parse_loopback_address(c.address, &fault);
    ASSERT_EQ(got.has_value(), c.want == Loopback);
    if (got) {
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      EXPECT_EQ(fault == AddressFault::NotLoopback, c.want == NotLoopback);
    }
  }
}

}  // namespace
}  // namespace zelk
