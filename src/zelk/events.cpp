#include "zelk/events.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "common/diag.h"
#include "common/types.h"

namespace zelk {

namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kTarget = "target=";
constexpr std::string_view kFired = "fired=";

// Room a part line needs beyond its slice; the first part also carries the
// event's attribute text.
constexpr std::size_t kPartOverhead = 55;
constexpr std::size_t kFirstPartOverhead = 56;
constexpr std::size_t kMinPartContent = 32;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

bool is_char_start(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// Byte length of the Unicode white-space character at the start of text, or
// 0. Texts are UTF-8, so white space is Unicode's, not only ASCII's.
std::size_t space_length(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) {
    return 2;
  }
  if (text.size() < 3) return 0;
  unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (std::size_t n = space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  for (;;) {
    std::size_t cut = 0;
    for (std::size_t n = 1; n <= 3 && n <= text.size() && cut == 0; ++n) {
      if (space_length(text.substr(text.size() - n)) == n) cut = n;
    }
    if (cut == 0) return text;
    text.remove_suffix(cut);
  }
}

std::string escape(const std::string& text, bool line_feeds) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // One pass gives the same result as the sequential replacements: none of
  // the replacement texts contains a character replaced after it.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
        if (line_feeds) {
          out += "<br>";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::size_t budget(std::size_t limit, std::size_t overhead) {
  return limit > overhead ? limit - overhead : 0;
}

}  // namespace

Status emit_event(const std::string& listener_id, const std::string& sender,
                  const std::string& body, bool psyche,
                  const OutputStop* stop) {
  auto text = render_event(listener_id, sender, body);
  if (!text) return {};
  if (psyche) return write_stdout(*text + "\n", stop);
  for (const auto& line : split_event(*text, kEventLineLimit)) {
    if (Status st = write_stdout(line + "\n", stop); !st) return st;
  }
  return {};
}

bool event_dropped(const std::string& listener_id, const std::string& sender,
                   const std::string& body) {
  return sender != listener_id && has_working_perch_notice(body);
}

std::optional<std::string> render_event(const std::string& listener_id,
                                        const std::string& sender,
                                        const std::string& body) {
  bool own = sender == listener_id;
  if (event_dropped(listener_id, sender, body)) return std::nullopt;
  if (is_event_text(body)) return body;
  if (own) {
    if (auto pulse = parse_timed_pulse(body)) {
      return "<EVENT type=\"alarm\" target-time=\"" +
             escape_attr(pulse->target) + "\" current-time=\"" +
             escape_attr(pulse->fired) + "\">" + escape_text(pulse->text) +
             "</EVENT>";
    }
  }
  return "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">" +
         escape_text(body) + "</EVENT>";
}

std::vector<std::string> split_event(const std::string& text,
                                     std::size_t limit) {
  if (text.size() <= limit) return {text};
  auto wrapper = parse_event_wrapper(text);
  if (!wrapper) return {text};
  const std::string id = event_part_id();
  const std::size_t first =
      budget(limit, wrapper->attrs.size() + kFirstPartOverhead);
  const std::size_t later = budget(limit, kPartOverhead);
  if (first < kMinPartContent || later < kMinPartContent) return {text};

  const std::string& inner = wrapper->inner;
  const std::size_t size = inner.size();
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t room = ranges.empty() ? first : later;
    const std::size_t cap = std::min(pos + room, size);
    std::size_t end = cap;
    while (end < size && end > pos && !is_char_start(inner[end])) --end;
    if (end == pos) {
      // No character start within the budget: overrun it rather than cut.
      end = cap;
      while (end < size && !is_char_start(inner[end])) ++end;
    }
    ranges.emplace_back(pos, end);
    pos = end;
  }
  // An empty inner text gives no parts; the event is printed whole.
  if (ranges.empty()) return {text};

  const std::string count = std::to_string(ranges.size());
  std::vector<std::string> lines;
  lines.reserve(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    std::string line = "<EVENT-PART seq=\"" + std::to_string(k + 1) + "/" +
                       count + "\" id=\"" + id + "\"";
    if (k == 0 && !wrapper->attrs.empty()) line += " " + wrapper->attrs;
    line += ">";
    line.append(inner, ranges[k].first, ranges[k].second - ranges[k].first);
    line += "</EVENT-PART>";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string timed_pulse_body(const TimedPulse& pulse) {
  std::string body(kPulsePrefix);
  body.append(kTarget).append(pulse.target).append("; ");
  body.append(kFired).append(pulse.fired).append("): ").append(pulse.text);
  return body;
}

std::optional<TimedPulse> parse_timed_pulse(const std::string& body) {
  std::string_view rest(body);
  if (!starts_with(rest, kPulsePrefix)) return std::nullopt;
  rest.remove_prefix(kPulsePrefix.size());

  const auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 1);
  if (starts_with(tail, ": ")) tail.remove_prefix(2);

  if (!starts_with(head, kTarget)) return std::nullopt;
  head.remove_prefix(kTarget.size());
  const auto semi = head.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view fired = trim_start(head.substr(semi + 1));
  if (!starts_with(fired, kFired)) return std::nullopt;
  fired.remove_prefix(kFired.size());

  return TimedPulse{std::string(head.substr(0, semi)), std::string(fired),
                    std::string(tail)};
}

std::optional<EventWrapper> parse_event_wrapper(const std::string& text) {
  std::string_view rest(text);
  if (!starts_with(rest, "<")) return std::nullopt;
  rest.remove_prefix(1);
  const auto gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view head = rest.substr(0, gt);

  EventWrapper out;
  const auto space = head.find(' ');
  if (space == std::string_view::npos) {
    out.name = std::string(head);
  } else {
    out.name = std::string(head.substr(0, space));
    out.attrs = std::string(trim_end(trim_start(head.substr(space + 1))));
  }
  if (out.name != "EVENT") return std::nullopt;

  std::string_view after = rest.substr(gt + 1);
  if (!ends_with(after, kEventClose)) return std::nullopt;
  after.remove_suffix(kEventClose.size());
  out.inner = std::string(after);
  return out;
}

bool is_event_text(const std::string& text) {
  return starts_with(text, kEventOpen) && ends_with(text, kEventClose);
}

std::string escape_attr(const std::string& text) { return escape(text, false); }

std::string escape_text(const std::string& text) { return escape(text, true); }

std::string file_drop_event(const std::string& kind,
                            const std::string& path_text,
                            const std::string& sender) {
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) +
         "\" path=\"" + escape_attr(path_text) + "\" from=\"" +
         escape_attr(sender) + "\"></EVENT>";
}

std::string event_part_id() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A signed 64-bit count is the full nanosecond value until 2262.
  return event_part_id_from_nanos(since > 0 ? static_cast<std::uint64_t>(since)
                                            : 0);
}

std::string event_part_id_from_nanos(std::uint64_t nanos) {
  const std::uint64_t mixed = nanos * 0x9E3779B97F4A7C15ull;
  const auto low = static_cast<std::uint32_t>(mixed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[(low >> (4 * (7 - i))) & 0xF];
  }
  return out;
}

}  // namespace zelk
