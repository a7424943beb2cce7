// Pure text splitting that the Win32 side of the seam needs, kept portable so
// that both builds test it: a command line into its arguments, and UTF-8
// output into whole characters. Included by the platform files and tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace zelk::platform {

// The arguments of a Windows command line (UTF-8; quotes, backslashes and
// blanks are ASCII, so the UTF-16 rules apply byte for byte), split as the
// Microsoft C runtime splits it for main/wmain:
// - The first argument, the program name, runs up to the first space or tab
//   outside double quotes; its quotes are dropped and backslashes are plain.
// - Later arguments are separated by spaces and tabs outside quotes.
// - 2n backslashes before a quote give n backslashes and the quote opens or
//   closes a quoted part; 2n+1 give n backslashes and a literal quote.
// - Inside a quoted part, "" gives one literal quote and the part goes on.
// - Backslashes before anything else are plain.
// An empty line gives one empty program name.
inline std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args(1);
  std::size_t i = 0;
  for (bool quoted = false; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      args[0] += c;
    }
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string& arg = args.emplace_back();
    for (bool quoted = false; i < line.size(); ++i) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      if (i == line.size() || (!quoted && (line[i] == ' ' || line[i] == '\t')))
        break;
      arg += line[i];
    }
  }
}

// How much of text (the pending tail of earlier writes, then new bytes) can
// be converted now: everything except a final UTF-8 sequence that is a
// well-formed beginning cut short, which waits for the next write to finish
// it. Ill-formed bytes are never held back (the converter shows them as
// U+FFFD), so at most three bytes ever wait.
inline std::size_t utf8_complete_prefix(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t at = size - back;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0x80 && lead < 0xC0) continue;  // a continuation byte
    std::size_t bad = 0;
    // Cut short: a valid lead whose sequence fails only at the end of text.
    const bool cut_short = lead >= 0xC2 && lead <= 0xF4 &&
                           utf8_sequence(text, at, &bad) == 0 && bad == back;
    return cut_short ? at : size;
  }
  return size;
}

}  // namespace zelk::platform
