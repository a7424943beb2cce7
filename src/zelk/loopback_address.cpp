#include "loopback_address.h"

#include <charconv>

namespace zelk {

namespace {

template <class T>
std::optional<T> parse_decimal(const std::string& text, T max) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return static_cast<T>(value);
}

bool is_loopback_ipv4(const std::string& host) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = host.find('.', start);
    bool last = part == 3;
    if (last != (dot == std::string::npos)) return false;
    std::string octet = host.substr(start, last ? std::string::npos : dot - start);
    // No leading zeros: some parsers read those as octal.
    if (octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    auto value = parse_decimal<unsigned>(octet, 255);
    if (!value || (part == 0 && *value != 127)) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<LoopbackEndpoint> parse_loopback_address(
    const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  auto port = parse_decimal<std::uint16_t>(address.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  if (host == "[::1]") return LoopbackEndpoint{"::1", *port};
  if (is_loopback_ipv4(host)) return LoopbackEndpoint{host, *port};
  return std::nullopt;
}

}  // namespace zelk
