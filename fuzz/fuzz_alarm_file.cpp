// The alarm file reader over any file content: whatever it accepts must
// survive being written back and read again unchanged.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/protocol.h"
#include "fuzz_check.h"
#include "zelk/new_alarm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using zelk::fuzz::show;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = zelk::parse_pulses(text);
  if (entries.empty()) return 0;

  FUZZ_CHECK(nlohmann::json::accept(text), "accepted non-JSON " + show(text));
  for (const auto& e : entries) {
    FUZZ_CHECK(zelk::is_valid_utf8(e.message), show(e.message));
  }
  const std::string written = zelk::serialize_pulses(entries);
  const auto again = zelk::parse_pulses(written);
  FUZZ_CHECK(again == entries, show(text) + " -> " + show(written));
  FUZZ_CHECK(zelk::serialize_pulses(again) == written, show(written));
  return 0;
}
