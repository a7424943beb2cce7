// UTF-8, checked and decoded one way for the whole program: the well-formed
// sequences of the Unicode standard (no overlongs, no surrogates, nothing
// above U+10FFFF), and one U+FFFD for each maximal ill-formed subpart.
// Portable; used on both sides of the platform seam.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
// *bad_len is then the length of the maximal ill-formed subpart (at least 1),
// which is what one U+FFFD stands for.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i,
                                 std::size_t* bad_len) {
  auto at = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u;
  };
  unsigned c = at(i);
  *bad_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;        // no overlongs
    if (c == 0xED) hi = 0x9F;        // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;        // no overlongs
    if (c == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    unsigned b = at(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need;
}

inline bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad, n = utf8_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Replaces each maximal ill-formed subpart by U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad, n = utf8_sequence(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

// Offset of the first byte that does not begin a well-formed sequence;
// nullopt when all of s is well-formed.
inline std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad, n = utf8_sequence(s, i, &bad);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// Appends s as UTF-16, each maximal ill-formed subpart as U+FFFD.
inline void append_utf16(std::u16string* out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad, n = utf8_sequence(s, i, &bad);
    if (n == 0) {
      *out += u'\uFFFD';
      i += bad;
      continue;
    }
    const auto byte = [&](std::size_t k) {
      return static_cast<unsigned char>(s[i + k]);
    };
    char32_t cp = n == 1   ? byte(0)
                  : n == 2 ? byte(0) & 0x1Fu
                  : n == 3 ? byte(0) & 0x0Fu
                           : byte(0) & 0x07u;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(k) & 0x3Fu);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out += static_cast<char16_t>(0xD800 + (cp >> 10));
      *out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out += static_cast<char16_t>(cp);
    }
    i += n;
  }
}

}  // namespace zelk::platform
