// The session-record reader over any info.json content: a record it accepts
// is written back in the fixed form and reads back as the same record.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/types.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using zelk::fuzz::show;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto record = zelk::parse_info_json(text);
  if (!record) return 0;

  FUZZ_CHECK(nlohmann::json::accept(text), "accepted non-JSON " + show(text));
  auto strict = zelk::try_serialize_info_json(*record);
  FUZZ_CHECK(strict.ok(), "read text that cannot be written: " + show(text));
  const std::string written = zelk::serialize_info_json(*record);
  FUZZ_CHECK(strict.value() == written, show(written));
  const auto again = zelk::parse_info_json(written);
  FUZZ_CHECK(again && *again == *record, show(text) + " -> " + show(written));
  FUZZ_CHECK(zelk::serialize_info_json(*again) == written, show(written));
  return 0;
}
