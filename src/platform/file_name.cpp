// The rules for one file name that both sides of the seam share, so that
// both builds test the Windows ones.
#include <cstddef>

#include "platform/platform-internal.h"

namespace zelk::platform::detail {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Win32 maps these names (with any extension, and with trailing dots or
// spaces) to devices instead of files.
bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* device :
       {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}) {
    if (ascii_iequals(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3), digit = stem.substr(3);
  if (!ascii_iequals(prefix, "COM") && !ascii_iequals(prefix, "LPT"))
    return false;
  // Win32 counts the superscript digits one to three (UTF-8 of U+00B9,
  // U+00B2, U+00B3) as port numbers too.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
         digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

std::optional<std::string> posix_file_name_problem(std::string_view name) {
  if (name.empty()) return "be empty";
  if (name == "." || name == "..") return "be \"" + std::string(name) + "\"";
  for (char c : name) {
    if (c == '/') return "contain '/'";
    if (c == '\0') return "contain NUL";
  }
  return std::nullopt;
}

std::optional<std::string> win32_file_name_problem(std::string_view name) {
  if (auto problem = posix_file_name_problem(name)) return problem;
  auto contains = [&](std::string_view refused) -> std::optional<std::string> {
    for (char c : name) {
      if (refused.find(c) != std::string_view::npos)
        return std::string("contain '") + c + "'";
    }
    return std::nullopt;
  };
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20)
      return "contain a control character";
  }
  if (auto problem = contains("\\:\"")) return problem;
  if (is_device_name(name)) return "be a reserved device name";
  if (auto problem = contains("<>|?*")) return problem;
  // Win32 drops trailing dots and spaces, so "a." would name the file "a".
  if (name.back() == '.' || name.back() == ' ') return "end with '.' or ' '";
  return std::nullopt;
}

}  // namespace zelk::platform::detail
