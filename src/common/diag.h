// Diagnostics on standard error (status, warning and trace lines), the one
// writer of standard output lines, and the console interrupt flag.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace zelk {

namespace platform {
class Waker;
}  // namespace platform

inline constexpr const char* kCheck = "\u2713";  // ✓
inline constexpr const char* kCross = "\u2716";  // ✖

// DRAV_TRACE set, valid Unicode, not empty and not "0". Read once, and again
// after the process changes its environment.
bool trace_enabled();
// ESC[36m{symbol} {message}ESC[0m\n, written as one unit, the message as
// one_line gives it. Without the colour codes when NO_COLOR is set and not
// empty (read once per process), or when standard error is a console that
// would show them as text (platform::colour_on_standard_error).
void print_status(const std::string& symbol, const std::string& message);
// ESC[31m⚠ {message}ESC[0m\n, as print_status.
void print_warning(const std::string& message);
// A text on one line for a terminal or a pipe: line breaks, tabs and other
// control characters (C0, DEL, C1) written as escapes ("\n", "\x1b"), so
// an echoed id or text can neither break the line nor drive the terminal.
std::string one_line(const std::string& text);
// A warning for a failure that would otherwise repeat every cycle: said
// once, and again only when the failure changes or comes back after a
// success.
class ReportOnce {
 public:
  void failed(const std::string& message) {
    if (message == last_) return;
    print_warning(message);
    last_ = message;
  }
  void ok() { last_.clear(); }

 private:
  std::string last_;
};

// Writes text to standard error as one unit (trace and plain lines; the text
// carries its own line feed).
void write_stderr(const std::string& text);
// What may end a wait for standard output to take a line: a waker (woken
// on an interrupt) and a check asked between short waits. Either may be
// empty.
struct OutputStop {
  std::shared_ptr<platform::Waker> waker;
  std::function<bool()> stop;
};
// Writes text to standard output as one unit and flushes it. The error
// ("Failed to write to standard output: ...") means nobody got the text
// whole; with a stop that has ended the wait, some of it may be out.
Status write_stdout(const std::string& text, const OutputStop* stop = nullptr);

// Registers a callback that stores true into *flag on Ctrl-C and then wakes
// waker (when given), so that waits on it end at once. Only the first
// registration in a process takes effect; failures are ignored.
void install_interrupt_handler(std::shared_ptr<std::atomic<bool>> flag,
                               std::shared_ptr<platform::Waker> waker = {});

}  // namespace zelk
