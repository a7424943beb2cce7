// Text typed in a Windows console, read as UTF-16 with ReadConsoleW, made
// into the UTF-8 that a pipe would have carried. Portable, so that both
// builds test it; included by the Win32 twin and the tests.
#pragma once

#include <string>
#include <string_view>

namespace zelk::platform {

// Takes the UTF-16 units of successive console reads:
// - Enter gives CR LF in a console; it becomes LF, as a terminal gives it.
//   Any other CR stays.
// - Ctrl-Z (U+001A) at the start of a line ends the input, as it does for
//   the C runtime and for "copy con"; elsewhere it is a character.
// - A surrogate pair split across two reads is joined; a lone surrogate
//   becomes U+FFFD.
class ConsoleTextDecoder {
 public:
  // Appends the UTF-8 of units to *out. False once the end of input was
  // typed; nothing after it is taken.
  bool feed(std::u16string_view units, std::string* out) {
    for (char16_t u : units) {
      if (high_ != 0) {
        const char16_t high = high_;
        high_ = 0;
        if (u >= 0xDC00 && u <= 0xDFFF) {
          put(0x10000 + ((char32_t(high) - 0xD800) << 10) + (u - 0xDC00), out);
          continue;
        }
        put(0xFFFD, out);
      }
      if (cr_) {
        cr_ = false;
        if (u == u'\n') {
          put(U'\n', out);
          continue;
        }
        put(U'\r', out);
      }
      if (u == 0x1A && line_start_) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        high_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        put(0xFFFD, out);
      } else if (u == u'\r') {
        cr_ = true;
      } else {
        put(u, out);
      }
    }
    return true;
  }

  // What is still held back (a CR, a high surrogate) when the input ends.
  void finish(std::string* out) {
    if (high_ != 0) put(0xFFFD, out);
    if (cr_) put(U'\r', out);
    high_ = 0;
    cr_ = false;
  }

 private:
  void put(char32_t cp, std::string* out) {
    line_start_ = cp == U'\n';
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  char16_t high_ = 0;  // a high surrogate waiting for its pair
  bool cr_ = false;    // a CR waiting to see whether LF follows
  bool line_start_ = true;
};

}  // namespace zelk::platform
