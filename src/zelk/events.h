// Event lines for the agent on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/result.h"

namespace zelk {

// Longest line emit_event prints: a longer event goes out as parts.
inline constexpr std::size_t kEventLineLimit = 400;

// A fired alarm's body, read back: the target time and the firing time as
// written, and the alarm's text.
struct TimedPulse {
  std::string target;
  std::string fired;
  std::string text;
};
// "<{name} {attrs}>{inner}</EVENT>" taken apart.
struct EventWrapper {
  std::string name;
  std::string attrs;
  std::string inner;
};

// Prints the event's lines on standard output: render_event's text, whole
// with psyche, else as split_event cuts it at kEventLineLimit; each wait for
// standard output to take a line is ended by stop (when given). Nothing for
// a dropped message. An error means a line could not be written: the agent
// did not get the event whole.
Status emit_event(const std::string& listener_id, const std::string& sender,
                  const std::string& body, bool psyche,
                  const OutputStop* stop = nullptr);
// Whether emit_event prints nothing for the message: one from another
// listener whose body carries a working-perch notice.
bool event_dropped(const std::string& listener_id, const std::string& sender,
                   const std::string& body);
// The event text for a message: a body that is already an event
// (is_event_text) as it is; the listener's own fired alarm as
// <EVENT type="alarm" target-time="{target}" current-time="{fired}">{text}</EVENT>;
// anything else as <EVENT type="msg" from="{sender}">{body}</EVENT>.
// Attributes go through escape_attr, texts through escape_text. nullopt when
// event_dropped.
std::optional<std::string> render_event(const std::string& listener_id,
                                        const std::string& sender,
                                        const std::string& body);
// The lines that print text: text alone when it is at most limit bytes, is
// not one <EVENT ...>...</EVENT>, has no inner text or leaves too little
// room beside the part markup; otherwise its inner text in slices cut at
// UTF-8 character starts, one line each:
// <EVENT-PART seq="{k}/{n}" id="{id}" {attrs}>{slice}</EVENT-PART>, with the
// event's attributes on the first part only and one event_part_id for all.
std::vector<std::string> split_event(const std::string& text,
                                     std::size_t limit);
// "TIMED PULSE (target={target}; fired={fired}): {text}", the body that a
// fired alarm leaves in the spool; parse_timed_pulse reads it back (white
// space before "fired=" allowed, ": " after the ")" optional) and gives
// nullopt for any other body.
std::string timed_pulse_body(const TimedPulse& pulse);
std::optional<TimedPulse> parse_timed_pulse(const std::string& body);
// Splits "<EVENT {attrs}>{inner}</EVENT>" (attributes trimmed of Unicode
// white space, possibly empty); nullopt for any other text.
std::optional<EventWrapper> parse_event_wrapper(const std::string& text);
// Whether text begins "<EVENT " and ends "</EVENT>".
bool is_event_text(const std::string& text);
// "&", "<", ">" and '"' as "&amp;", "&lt;", "&gt;" and "&quot;".
std::string escape_attr(const std::string& text);
// escape_attr, and each line feed as "<br>".
std::string escape_text(const std::string& text);
// <EVENT type="file_drop" kind="{kind}" path="{path_text}" from="{sender}"></EVENT>,
// the attributes through escape_attr.
std::string file_drop_event(const std::string& kind,
                            const std::string& path_text,
                            const std::string& sender);
// Eight lower-case hex digits that tell one split event's parts from
// another's, made from the wall clock's nanoseconds.
std::string event_part_id();
// The id event_part_id makes from the low 64 bits of a nanosecond count.
std::string event_part_id_from_nanos(std::uint64_t nanos);

}  // namespace zelk
