// The socket addresses that both socket twins build and show: Winsock keeps
// the BSD names, so one text serves both. Included only by socket-*.cpp.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform-internal.h"

namespace zelk::platform::detail {

// Where tcp_connect goes, and how its errors name it: "127.0.0.1:80",
// "[::1]:80".
struct ConnectTarget {
  sockaddr_storage address{};
  int length = 0;
  std::string shown;
};
// nullopt with *err for a host that is neither an IPv4 nor an IPv6 address.
inline std::optional<ConnectTarget> connect_target(const std::string& host,
                                                   std::uint16_t port,
                                                   std::string* err) {
  ConnectTarget t;
  auto& sin = reinterpret_cast<sockaddr_in&>(t.address);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(t.address);
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    t.length = sizeof sin;
    t.shown = host + ":" + std::to_string(port);
  } else if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    t.length = sizeof sin6;
    t.shown = "[" + host + "]:" + std::to_string(port);
  } else {
    set_err(err, "connect(" + host + ":" + std::to_string(port) +
                     "): invalid IP address");
    return std::nullopt;
  }
  return t;
}

// 127.0.0.1 with port 0, for the system to pick one.
inline sockaddr_in loopback_any_port() {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = 0;
  return sin;
}

// "<dotted address>:<port>" of an IPv4 address.
inline std::string ipv4_text(const sockaddr_in& sin) {
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
}

}  // namespace zelk::platform::detail
