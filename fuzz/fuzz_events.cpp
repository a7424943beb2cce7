// Event rendering and splitting for any listener id, sender and body. Beyond
// crashes it checks that each line is one well-formed event, that escaping
// is undone exactly, and that the parts of a split event join back to it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/types.h"
#include "fuzz_check.h"
#include "zelk/events.h"

namespace {

using zelk::fuzz::show;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The inverse of escape_attr (line_feeds false) or escape_text (true);
// nullopt for text that neither could have produced.
std::optional<std::string> unescape(const std::string& s, bool line_feeds) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '&') {
      bool known = false;
      for (const auto& [entity, plain] : kEntities) {
        if (s.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += plain;
          i += std::char_traits<char>::length(entity);
          known = true;
          break;
        }
      }
      if (!known) return std::nullopt;
    } else if (line_feeds && s.compare(i, 4, "<br>") == 0) {
      out += '\n';
      i += 4;
    } else if (c == '<' || c == '>' || c == '"' || (line_feeds && c == '\n')) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void check_escaping(const std::string& s) {
  const std::string attr = zelk::escape_attr(s);
  auto back = unescape(attr, false);
  FUZZ_CHECK(back && *back == s, show(s) + " -> " + show(attr));
  const std::string text = zelk::escape_text(s);
  back = unescape(text, true);
  FUZZ_CHECK(back && *back == s, show(s) + " -> " + show(text));
  FUZZ_CHECK(text.find('\n') == std::string::npos, show(text));
}

// Attribute text name="value" name="value" ... with the values unescaped;
// nullopt when it is not of that form.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_attrs(
    const std::string& attrs) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < attrs.size()) {
    if (!out.empty()) {
      if (attrs[i] != ' ') return std::nullopt;
      ++i;
    }
    const auto eq = attrs.find("=\"", i);
    if (eq == std::string::npos) return std::nullopt;
    const auto close = attrs.find('"', eq + 2);
    if (close == std::string::npos) return std::nullopt;
    auto value = unescape(attrs.substr(eq + 2, close - eq - 2), false);
    if (!value) return std::nullopt;
    out.emplace_back(attrs.substr(i, eq - i), std::move(*value));
    i = close + 1;
  }
  return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A rendered message or alarm: one line, one EVENT element with exactly the
// expected attributes, and an inner text that unescapes to inner_plain.
void check_rendered(const std::string& event, const Attrs& expected,
                    const std::string& inner_plain) {
  // Attribute escaping keeps line feeds; only attribute values with none
  // make a single line.
  const bool one_line =
      std::none_of(expected.begin(), expected.end(), [](const auto& a) {
        return a.second.find('\n') != std::string::npos;
      });
  if (one_line) FUZZ_CHECK(event.find('\n') == std::string::npos, show(event));
  FUZZ_CHECK(zelk::is_event_text(event), show(event));
  auto wrapper = zelk::parse_event_wrapper(event);
  FUZZ_CHECK(wrapper && wrapper->name == "EVENT", show(event));
  auto attrs = parse_attrs(wrapper->attrs);
  FUZZ_CHECK(attrs && *attrs == expected, show(wrapper->attrs));
  auto inner = unescape(wrapper->inner, true);
  FUZZ_CHECK(inner && *inner == inner_plain,
             show(wrapper->inner) + " vs " + show(inner_plain));
}

std::size_t budget(std::size_t limit, std::size_t overhead) {
  return limit > overhead ? limit - overhead : 0;
}

bool is_hex_id(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The lines of split_event: the event whole, or parts whose slices join back
// to its inner text, each within its budget and cut between characters.
void check_split(const std::string& event, std::size_t limit) {
  const auto lines = zelk::split_event(event, limit);
  FUZZ_CHECK(!lines.empty(), "no line for " + show(event));
  if (lines.size() == 1 && lines[0] == event) {
    // Whole: short enough, not an EVENT, or no room for parts.
    if (event.size() <= limit) return;
    auto w = zelk::parse_event_wrapper(event);
    if (!w) return;
    FUZZ_CHECK(budget(limit, w->attrs.size() + 56) < 32 ||
                   budget(limit, 55) < 32 || w->inner.empty(),
               "not split: " + show(event));
    return;
  }
  FUZZ_CHECK(event.size() > limit, "split a short event " + show(event));
  auto w = zelk::parse_event_wrapper(event);
  FUZZ_CHECK(w.has_value(), show(event));

  const std::string count = std::to_string(lines.size());
  const std::string close = "</EVENT-PART>";
  std::string id, joined;
  const bool utf8 = zelk::is_valid_utf8(w->inner);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    const std::string seq =
        "<EVENT-PART seq=\"" + std::to_string(k + 1) + "/" + count + "\" id=\"";
    FUZZ_CHECK(starts_with(line, seq), show(line));
    const std::string this_id = line.substr(seq.size(), 8);
    FUZZ_CHECK(is_hex_id(this_id), show(line));
    if (k == 0) id = this_id;
    FUZZ_CHECK(this_id == id, "part ids differ: " + show(line));
    std::string open = seq + id + "\"";
    if (k == 0 && !w->attrs.empty()) open += " " + w->attrs;
    open += ">";
    FUZZ_CHECK(starts_with(line, open) && ends_with(line, close) &&
                   line.size() >= open.size() + close.size(),
               show(line));
    const std::string slice =
        line.substr(open.size(), line.size() - open.size() - close.size());
    FUZZ_CHECK(!slice.empty(), "empty part " + show(line));
    if (utf8) {
      const std::size_t room = k == 0 ? budget(limit, w->attrs.size() + 56)
                                      : budget(limit, 55);
      FUZZ_CHECK(slice.size() <= room, show(line));
      FUZZ_CHECK(zelk::is_valid_utf8(slice), "cut a character: " + show(line));
    }
    joined += slice;
  }
  FUZZ_CHECK(joined == w->inner, show(joined) + " vs " + show(w->inner));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool own = in.ConsumeBool();
  const bool short_limit = in.ConsumeBool();
  const std::size_t limit = short_limit
                                ? in.ConsumeIntegralInRange<std::size_t>(0, 600)
                                : zelk::kEventLineLimit;
  const std::string id = in.ConsumeRandomLengthString(24);
  // Senders never carry a line feed: on the wire the first one ends the
  // sender, and ids given to the command line are validated.
  std::string sender = own ? id : in.ConsumeRandomLengthString(40);
  sender.erase(std::remove(sender.begin(), sender.end(), '\n'), sender.end());
  const std::string body = in.ConsumeRemainingBytesAsString();

  check_escaping(body);
  check_escaping(sender);

  const auto rendered = zelk::render_event(id, sender, body);
  const bool mine = sender == id;
  if (!mine && zelk::has_working_perch_notice(body)) {
    FUZZ_CHECK(!rendered, "notice from another sender printed");
    return 0;
  }
  FUZZ_CHECK(rendered.has_value(), show(body));
  const std::string& event = *rendered;
  const bool passthrough = zelk::is_event_text(body);
  if (passthrough) {
    FUZZ_CHECK(event == body, show(event));
  } else if (auto pulse = mine ? zelk::parse_timed_pulse(body) : std::nullopt) {
    FUZZ_CHECK(pulse->target.find_first_of(";)") == std::string::npos,
               show(pulse->target));
    FUZZ_CHECK(pulse->fired.find(')') == std::string::npos, show(pulse->fired));
    check_rendered(event,
                   {{"type", "alarm"},
                    {"target-time", pulse->target},
                    {"current-time", pulse->fired}},
                   pulse->text);
  } else {
    check_rendered(event, {{"type", "msg"}, {"from", sender}}, body);
  }
  check_split(event, limit);

  const std::string drop = zelk::file_drop_event("signoff", body, sender);
  check_rendered(drop,
                 {{"type", "file_drop"},
                  {"kind", "signoff"},
                  {"path", body},
                  {"from", sender}},
                 "");
  return 0;
}
