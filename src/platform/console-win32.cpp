// Standard output and error on Windows.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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
// console host, never splitting a surrogate pair. Stops before a piece once
// *abandon (when given) is set.
bool write_console(HANDLE console, std::wstring_view text, std::string* err,
                   const std::atomic<bool>* abandon = nullptr) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    if (abandon && abandon->load()) {
      set_err(err, "WriteConsoleW: given up");
      return false;
    }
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

// Writes all of bytes to a pipe or file with WriteFile, as write_console.
bool write_file(HANDLE file, std::string_view bytes, std::string* err,
                const std::atomic<bool>* abandon) {
  constexpr std::size_t kPiece = 65536;
  while (!bytes.empty()) {
    if (abandon && abandon->load()) {
      set_err(err, "WriteFile: given up");
      return false;
    }
    DWORD put = 0;
    const auto n = static_cast<DWORD>(std::min(bytes.size(), kPiece));
    if (!::WriteFile(file, bytes.data(), n, &put, nullptr)) {
      set_err(err, win_error_text(::GetLastError()));
      return false;
    }
    // A pipe its reader made non-blocking (PIPE_NOWAIT) takes nothing while
    // full.
    if (put == 0) ::Sleep(1);
    bytes.remove_prefix(put);
  }
  return true;
}

// Makes the writes of a standard stream that a caller may give up, on a
// thread of its own, since a synchronous handle (what a parent passes for
// standard output) has no wait with a time limit: the caller waits for the
// thread in short steps and, giving up, cancels the thread's write with
// CancelSynchronousIo, which fails it with ERROR_OPERATION_ABORTED.
class GiveUpWriter {
 public:
  // A write: the bytes it carries are its own, since a cancelled write may
  // outlive the call.
  using Job =
      std::function<bool(const std::atomic<bool>& abandon, std::string* err)>;

  OutputWrite run(Job job, const Waker* waker,
                  const std::function<bool()>& give_up, std::string* err) {
    if (stuck_) {
      set_err(err, "an earlier write that was given up is still blocked");
      return OutputWrite::kFailed;
    }
    if (!start()) {  // no thread: the write cannot be given up
      const std::atomic<bool> never{false};
      return job(never, err) ? OutputWrite::kWritten : OutputWrite::kFailed;
    }
    abandon_.store(false);
    job_ = std::move(job);
    ::SetEvent(ready_.get());
    const HANDLE waits[2] = {done_.get(), waker_event(waker)};
    const DWORD count = waits[1] ? 2 : 1;
    auto next_check = std::chrono::steady_clock::now() + kOutputCheckInterval;
    for (;;) {
      DWORD timeout = INFINITE;
      if (give_up) {
        const auto left = next_check - std::chrono::steady_clock::now();
        timeout = static_cast<DWORD>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      // The lowest signalled index comes first: a finished write wins.
      const DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, timeout);
      if (r == WAIT_OBJECT_0) {
        if (ok_) return OutputWrite::kWritten;
        set_err(err, err_);
        return OutputWrite::kFailed;
      }
      if (r == WAIT_TIMEOUT && !give_up()) {
        next_check = std::chrono::steady_clock::now() + kOutputCheckInterval;
        continue;
      }
      // Woken, given up, or the wait failed: either way not written.
      const DWORD wait_error = r == WAIT_FAILED ? ::GetLastError() : 0;
      cancel();
      if (wait_error == 0) return OutputWrite::kGivenUp;
      set_err(err, step_error("WaitForMultipleObjects", wait_error));
      return OutputWrite::kFailed;
    }
  }

 private:
  bool start() {
    if (thread_.valid()) return true;
    ready_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    done_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!ready_.valid() || !done_.valid()) return false;
    thread_.reset(
        ::CreateThread(nullptr, 0, &GiveUpWriter::main, this, 0, nullptr));
    return thread_.valid();
  }

  static DWORD WINAPI main(void* arg) {
    auto* self = static_cast<GiveUpWriter*>(arg);
    while (::WaitForSingleObject(self->ready_.get(), INFINITE) ==
           WAIT_OBJECT_0) {
      std::string err;
      self->ok_ = self->job_(self->abandon_, &err);
      self->err_ = std::move(err);
      ::SetEvent(self->done_.get());
    }
    return 1;
  }

  // Cancels the write in progress, again and again for a short while: a
  // cancel that comes before the write has begun finds nothing to cancel.
  void cancel() {
    abandon_.store(true);
    for (int i = 0; i < 20; ++i) {
      (void)::CancelSynchronousIo(thread_.get());  // nothing pending: fails
      if (::WaitForSingleObject(done_.get(), 50) == WAIT_OBJECT_0) return;
    }
    stuck_ = true;  // the thread still writes the job it owns
  }

  UniqueHandle thread_, ready_, done_;
  Job job_;
  bool ok_ = false;
  std::string err_;
  std::atomic<bool> abandon_{false};
  bool stuck_ = false;
};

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
    return write(text, nullptr, {}, err) == OutputWrite::kWritten;
  }

  // With a waker or a give_up check, the write is made by the stream's
  // GiveUpWriter, and given up as write_standard_output_or_give_up says.
  OutputWrite write(std::string_view text, const Waker* waker,
                    const std::function<bool()>& give_up, std::string* err) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool may_give_up = waker != nullptr || static_cast<bool>(give_up);
    auto result = [](bool ok) {
      return ok ? OutputWrite::kWritten : OutputWrite::kFailed;
    };
    HANDLE h = ::GetStdHandle(which_);
    DWORD mode = 0;
    if (is_console(h, &mode)) {
      (void)std::fflush(crt_);  // whatever the runtime still holds goes first
      pending_.append(text);
      const std::size_t whole = utf8_complete_prefix(pending_);
      std::wstring wide = widen(std::string_view(pending_).substr(0, whole));
      pending_.erase(0, whole);
      if (!may_give_up) return result(write_console(h, wide, err));
      return writer_.run(
          [h, wide = std::move(wide)](const std::atomic<bool>& abandon,
                                      std::string* e) {
            return write_console(h, wide, e, &abandon);
          },
          waker, give_up, err);
    }
    std::string bytes = std::exchange(pending_, std::string());
    bytes.append(text);
    if (!may_give_up || h == nullptr || h == INVALID_HANDLE_VALUE) {
      return result(write_bytes(bytes, err));
    }
    (void)std::fflush(crt_);  // bypassed from here: its bytes go first
    return writer_.run(
        [h, bytes = std::move(bytes)](const std::atomic<bool>& abandon,
                                      std::string* e) {
          return write_file(h, bytes, e, &abandon);
        },
        waker, give_up, err);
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
    // On failure text stays empty; the error is reported all the same.
    if (code == 0) (void)strerror_s(text, sizeof text, errno);
    set_err(err, code != 0 ? win_error_text(code) : std::string(text));
    std::clearerr(crt_);
    return false;
  }

  const DWORD which_;
  std::FILE* const crt_;
  std::mutex mu_;
  std::string pending_;
  GiveUpWriter writer_;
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

OutputWrite write_standard_output_or_give_up(
    const std::string& text, const Waker* waker,
    const std::function<bool()>& give_up, std::string* err) {
  return standard_output().write(text, waker, give_up, err);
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
