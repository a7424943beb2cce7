#include "diag.h"

#include <cstdio>

#include "platform/platform.h"

namespace zelk {

namespace {

// One fwrite per text: stdio locks the stream for the call, so another
// thread's line cannot land inside this one.
void write_whole(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

bool trace_enabled() {
  auto value = platform::get_env("DRAV_TRACE");
  return value && !value->empty() && *value != "0";
}

void print_status(const std::string& symbol, const std::string& message) {
  write_stderr("\x1b[36m" + symbol + " " + message + "\x1b[0m\n");
}

void print_warning(const std::string& message) {
  write_stderr("\x1b[31m\u26a0 " + message + "\x1b[0m\n");
}

void write_stderr(const std::string& text) { write_whole(stderr, text); }

Status write_stdout(const std::string& text) {
  std::string err;
  if (platform::write_standard_output(text, &err)) return {};
  return Error{"Failed to write to standard output: " + err};
}

void install_interrupt_handler(std::shared_ptr<std::atomic<bool>> flag) {
  (void)platform::install_interrupt_callback(
      [flag = std::move(flag)] { flag->store(true, std::memory_order_seq_cst); });
}

}  // namespace zelk
