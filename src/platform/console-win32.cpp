// Standard output and error on Windows.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/text_split.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

namespace {

static_assert(ENABLE_VIRTUAL_TERMINAL_PROCESSING ==
              detail::kConsoleInterpretsEscapes);

// Whether h is a console: only a console handle takes GetConsoleMode. The
// write path makes the same test, so what is called a console here gets
// UTF-16 there.
bool is_console(HANDLE h, DWORD* mode) {
  *mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(h, mode) != 0;
}

// Writes all of text to a console as UTF-16, in pieces small enough for any
// console host, never splitting a surrogate pair.
bool write_console(HANDLE console, std::wstring_view text, std::string* err) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kPiece);
    if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    DWORD put = 0;
    if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(n), &put,
                         nullptr)) {
      set_err(err, win_error_text(::GetLastError()));
      return false;
    }
    if (put == 0) {
      set_err(err, "WriteConsoleW: no characters written");
      return false;
    }
    text.remove_prefix(put);
  }
  return true;
}

// One standard stream. The console belongs to the host and to every program
// in it, so its code page is never changed: a console gets UTF-16 through
// WriteConsoleW, holding back a character cut short until the next write
// completes it; a pipe or file gets the UTF-8 bytes as they are, through the
// C runtime (in binary mode since init_process). One writer at a time, so
// texts from several threads never interleave.
class StandardStream {
 public:
  StandardStream(DWORD which, std::FILE* crt) : which_(which), crt_(crt) {}

  bool write(std::string_view text, std::string* err) {
    std::lock_guard<std::mutex> lock(mu_);
    HANDLE h = ::GetStdHandle(which_);
    DWORD mode = 0;
    if (is_console(h, &mode)) {
      (void)std::fflush(crt_);  // whatever the runtime still holds goes first
      pending_.append(text);
      const std::size_t whole = utf8_complete_prefix(pending_);
      std::wstring wide = widen(std::string_view(pending_).substr(0, whole));
      pending_.erase(0, whole);
      return write_console(h, wide, err);
    }
    std::string bytes = std::exchange(pending_, std::string());
    bytes.append(text);
    return write_bytes(bytes, err);
  }

  // A tail still held back goes out as it is (the console shows U+FFFD).
  // Skipped while another thread is in the middle of a write.
  void flush_pending() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || pending_.empty()) return;
    HANDLE h = ::GetStdHandle(which_);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
      (void)write_console(h, widen(pending_), nullptr);  // ending anyway
    pending_.clear();
  }

 private:
  bool write_bytes(std::string_view bytes, std::string* err) {
    ::SetLastError(0);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), crt_) == bytes.size() &&
        std::fflush(crt_) == 0) {
      return true;
    }
    // A failed WriteFile leaves its code; a failure inside the runtime only
    // errno.
    const DWORD code = ::GetLastError();
    char text[128] = {0};
    if (code == 0) (void)strerror_s(text, sizeof text, errno);
    set_err(err, code != 0 ? win_error_text(code) : std::string(text));
    std::clearerr(crt_);
    return false;
  }

  const DWORD which_;
  std::FILE* const crt_;
  std::mutex mu_;
  std::string pending_;
};

StandardStream& standard_output() {
  // Never destroyed: other threads may write while the process ends.
  static auto* stream = new StandardStream(STD_OUTPUT_HANDLE, stdout);
  return *stream;
}

StandardStream& standard_error() {
  static auto* stream = new StandardStream(STD_ERROR_HANDLE, stderr);
  return *stream;
}

}  // namespace

void win32::flush_held_back_output() {
  standard_output().flush_pending();
  standard_error().flush_pending();
}

bool write_standard_output(const std::string& text, std::string* err) {
  return standard_output().write(text, err);
}

// Not _isatty, which is true for every character device: NUL (and a serial
// port) would take the terminal form.
bool standard_output_is_terminal() {
  DWORD mode = 0;
  return is_console(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

// Asked for every line: the host may switch the console's mode at any time,
// and a console that is not ours is never switched by us.
bool colour_on_standard_error(bool no_color) {
  DWORD mode = 0;
  const bool console = is_console(::GetStdHandle(STD_ERROR_HANDLE), &mode);
  return detail::colour_fits(console, mode, no_color);
}

std::optional<std::size_t> terminal_columns() {
  // The window's width, not the screen buffer's, which may be far wider.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    return std::nullopt;
  }
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

void write_standard_error(const std::string& text) {
  (void)standard_error().write(text, nullptr);  // nobody to tell
}
}  // namespace zelk::platform
