// File names on Windows.
#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

// NTFS and FAT keep a name's case but ignore it when they look a name up:
// "Alice" and "alice" are one file. CompareStringOrdinal with case ignored
// is the comparison they use (ordinal, no locale), non-ASCII letters
// included ("Ä" and "ä" are one name, "ß" and "ss" are two).
bool same_file_name(const std::string& a, const std::string& b) {
  const std::wstring wa = widen(a), wb = widen(b);
  return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()),
                                wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

std::optional<std::string> file_name_problem(const std::string& name) {
  return detail::win32_file_name_problem(name);
}

}  // namespace zelk::platform
