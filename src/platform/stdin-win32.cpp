// Standard input on Windows. The C runtime would read it in text mode (CRLF
// made LF, 0x1A taken as the end), so it is not used: a pipe or file is read
// with ReadFile, byte for byte; a console with ReadConsoleW, whose UTF-16
// carries what was typed whatever the console's code page (which is never
// changed: it belongs to the host).
#include <algorithm>

#include "platform/console_input.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

namespace {

std::optional<std::string> read_console(HANDLE console, std::size_t max_bytes,
                                        std::string* err) {
  std::string text;
  ConsoleTextDecoder decoder;
  wchar_t buf[4096];
  while (text.size() <= max_bytes) {
    DWORD got = 0;
    if (!::ReadConsoleW(console, buf, static_cast<DWORD>(std::size(buf)), &got,
                        nullptr)) {
      set_err(err, step_error("ReadConsoleW", ::GetLastError()));
      return std::nullopt;
    }
    if (got == 0) break;
    const std::u16string units(buf, buf + got);
    if (!decoder.feed(units, &text)) break;
  }
  decoder.finish(&text);
  return text;
}

std::optional<std::string> read_bytes(HANDLE h, std::size_t max_bytes,
                                      std::string* err) {
  std::string bytes;
  char buf[65536];
  // One byte past the limit is enough to know that there is more.
  while (bytes.size() <= max_bytes) {
    const auto want =
        static_cast<DWORD>(std::min(sizeof buf, max_bytes + 1 - bytes.size()));
    DWORD got = 0;
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      // The writer of a pipe closed its end.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      set_err(err, step_error("ReadFile", code));
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  return bytes;
}

}  // namespace

std::optional<std::string> read_standard_input(std::size_t max_bytes,
                                               std::string* err) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    set_err(err, "standard input is not open");
    return std::nullopt;
  }
  // GetConsoleMode, not _isatty: NUL is a character device too.
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return read_console(h, max_bytes, err);
  return read_bytes(h, max_bytes, err);
}

}  // namespace zelk::platform
