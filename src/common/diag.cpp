#include "common/diag.h"

#include "common/env_cached.h"
#include "platform/platform.h"

namespace zelk {

namespace {

// Read once: the lines of one process look alike (no-color.org: set and
// not empty turns colour off, whatever the value).
bool colour_enabled() {
  static EnvCached<bool> enabled;
  return enabled.get([] {
    auto value = platform::get_env("NO_COLOR");
    return !value || value->empty();
  });
}

// A console that would show the codes as text gets the line without them.
std::string coloured(const char* sgr, const std::string& line) {
  if (!platform::colour_on_standard_error(!colour_enabled()))
    return line + "\n";
  return std::string("\x1b[") + sgr + "m" + line + "\x1b[0m\n";
}

}  // namespace

bool trace_enabled() {
  static EnvCached<bool> on;
  return on.get([] {
    auto value = platform::get_env("DRAV_TRACE");
    return value && !value->empty() && *value != "0";
  });
}

void print_status(const std::string& symbol, const std::string& message) {
  write_stderr(coloured("36", symbol + " " + one_line(message)));
}

void print_warning(const std::string& message) {
  write_stderr(coloured("31", "\u26a0 " + one_line(message)));
}

std::string one_line(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](unsigned c) {
    return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += hex(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) include the 8-bit CSI.
      out += hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void write_stderr(const std::string& text) {
  platform::write_standard_error(text);
}

Status write_stdout(const std::string& text, const OutputStop* stop) {
  std::string err;
  if (!stop) {
    if (platform::write_standard_output(text, &err)) return {};
    return Error{"Failed to write to standard output: " + err};
  }
  switch (platform::write_standard_output_or_give_up(text, stop->waker.get(),
                                                     stop->stop, &err)) {
    case platform::OutputWrite::kWritten: return {};
    case platform::OutputWrite::kFailed: break;
    case platform::OutputWrite::kGivenUp:
      err = "told to stop while it took nothing";
      break;
  }
  return Error{"Failed to write to standard output: " + err};
}

void install_interrupt_handler(std::shared_ptr<std::atomic<bool>> flag,
                               std::shared_ptr<platform::Waker> waker) {
  // False only for a later registration: the first callback stays.
  (void)platform::install_interrupt_callback(
      [flag = std::move(flag), waker = std::move(waker)] {
        flag->store(true, std::memory_order_seq_cst);
        // After the flag: a wait that ends here finds it set.
        if (waker) waker->wake();
      });
}

}  // namespace zelk
