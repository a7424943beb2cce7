/*
 * Builds the parse-time check for whole-number options, which accepts by returning an empty string
 * and refuses with a message.
 */
#include "zelk/commands.h"

#include <charconv>

namespace zelk {

CLI::Validator whole_number(std::uint64_t lo, std::uint64_t hi,
                            const std::string& unit) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        auto [at, ec] = std::from_chars(text.data(), end, value);
        // Requiring at == end refuses "5s"; a minus sign or an overflow sets ec.
        if (ec == std::errc() && at == end && value >= lo && value <= hi) {
          return "";
        }
        return "a number of " + unit + " from " + std::to_string(lo) + " to " +
               std::to_string(hi) + " is expected, not \"" + text + "\"";
      },
      "");
}

}  // namespace zelk
