#include "common/loopback_address.h"

#include <algorithm>
#include <utility>

namespace zelk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to 5 decimal digits up to max.
std::optional<unsigned> small_decimal(const std::string& text, unsigned max) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), is_digit)) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > max) return std::nullopt;
  return value;
}

// Four decimal parts 0..255 without leading zeros, which some parsers read
// as octal. The first part is returned.
std::optional<unsigned> ipv4_first_octet(const std::string& s) {
  std::optional<unsigned> first;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? s.find('.', start) : s.size();
    if (end == std::string::npos) return std::nullopt;
    const std::string octet = s.substr(start, end - start);
    if (octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) {
      return std::nullopt;
    }
    auto value = small_decimal(octet, 255);
    if (!value) return std::nullopt;
    if (part == 0) first = value;
    start = end + 1;
  }
  return first;
}

// Eight groups of up to four hex digits, at most one "::", and optionally a
// dotted IPv4 address in place of the last two groups.
bool is_ipv6(const std::string& s) {
  if (s.empty()) return false;
  auto gap = s.find("::");
  if (gap != std::string::npos && s.find("::", gap + 1) != std::string::npos) {
    return false;
  }
  auto count_groups = [](const std::string& part, bool may_end_in_v4,
                         int& groups) {
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      std::size_t end = part.find(':', start);
      std::string g = part.substr(
          start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos && may_end_in_v4 &&
          g.find('.') != std::string::npos) {
        if (!ipv4_first_octet(g)) return false;
        groups += 2;
        return true;
      }
      if (g.empty() || g.size() > 4 ||
          !std::all_of(g.begin(), g.end(), is_hex)) {
        return false;
      }
      ++groups;
      if (end == std::string::npos) return true;
      start = end + 1;
    }
  };
  int groups = 0;
  if (gap == std::string::npos) {
    return count_groups(s, true, groups) && groups == 8;
  }
  if (!count_groups(s.substr(0, gap), false, groups) ||
      !count_groups(s.substr(gap + 2), true, groups)) {
    return false;
  }
  return groups <= 7;
}

// For a valid IPv6 text: every group zero but the last, which is 1. An IPv4
// tail (mapped addresses) is never taken for loopback.
bool is_ipv6_loopback(const std::string& s) {
  if (s.find('.') != std::string::npos) return false;
  const auto last = s.rfind(':');
  const std::string tail = s.substr(last + 1);
  const auto digit = tail.find_first_not_of('0');
  return digit != std::string::npos && tail.substr(digit) == "1" &&
         s.substr(0, last).find_first_not_of("0:") == std::string::npos;
}

}  // namespace

std::optional<LoopbackEndpoint> parse_loopback_address(
    const std::string& address, AddressFault* fault) {
  auto refuse = [fault](AddressFault why) {
    if (fault) *fault = why;
    return std::nullopt;
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return refuse(AddressFault::Malformed);
  auto port = small_decimal(address.substr(colon + 1), 65535);
  if (!port || *port == 0) return refuse(AddressFault::Malformed);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!is_ipv6(host)) return refuse(AddressFault::Malformed);
    if (!is_ipv6_loopback(host)) return refuse(AddressFault::NotLoopback);
    host = "::1";
  } else {
    auto first = ipv4_first_octet(host);
    if (!first) return refuse(AddressFault::Malformed);
    if (*first != 127) return refuse(AddressFault::NotLoopback);
  }
  return LoopbackEndpoint{std::move(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace zelk
