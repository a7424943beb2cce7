// Event lines for the agent on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diag.h"
#include "result.h"

namespace zelk {

inline constexpr std::size_t kEventLineLimit = 400;

struct TimedPulse {
  std::string target;
  std::string fired;
  std::string text;
};
struct EventWrapper {
  std::string name;
  std::string attrs;
  std::string inner;
};

// Prints the event's lines on standard output, each wait for it to take one
// ended by stop (when given). An error means a line could not be written:
// the agent did not get the event whole.
Status emit_event(const std::string& listener_id, const std::string& sender,
                  const std::string& body, bool psyche,
                  const OutputStop* stop = nullptr);
// Whether emit_event prints nothing for the message (render_event drops it).
bool event_dropped(const std::string& listener_id, const std::string& sender,
                   const std::string& body);
std::optional<std::string> render_event(const std::string& listener_id,
                                        const std::string& sender,
                                        const std::string& body);
std::vector<std::string> split_event(const std::string& text,
                                     std::size_t limit);
// "TIMED PULSE (target={target}; fired={fired}): {text}", the body that a
// fired alarm leaves in the spool; parse_timed_pulse reads it back.
std::string timed_pulse_body(const TimedPulse& pulse);
std::optional<TimedPulse> parse_timed_pulse(const std::string& body);
std::optional<EventWrapper> parse_event_wrapper(const std::string& text);
bool is_event_text(const std::string& text);
std::string escape_attr(const std::string& text);
std::string escape_text(const std::string& text);
std::string file_drop_event(const std::string& kind,
                            const std::string& path_text,
                            const std::string& sender);
std::string event_part_id();
// The id event_part_id makes from the low 64 bits of a nanosecond count.
std::string event_part_id_from_nanos(std::uint64_t nanos);

}  // namespace zelk
