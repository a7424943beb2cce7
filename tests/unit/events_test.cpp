/*
 * Checks the way of a message from sender and body to printed lines: the text is escaped, rendered
 * as one EVENT element, and cut into EVENT-PART lines when it is longer than the limit. The
 * splitting tests read the lines back with a small parser of their own and compare the joined
 * slices with the inner text, so they do not depend on the parser under test. Size limits are
 * tested on both sides of the boundary. The printing tests run emit_event in a child process and
 * compare its whole standard output, with the changing part id filled in from that output.
 */
#include "zelk/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::TempDir;

// Puts both texts in as they are, without escaping, so a test can build elements that rendering
// would not produce. The element adds 16 bytes; with empty attributes the opening tag is "<EVENT
// >", with its space.
std::string make_event(const std::string& attrs, const std::string& inner) {
  return "<EVENT " + attrs + ">" + inner + "</EVENT>";
}

// Appends whole units until the size is reached, then cuts the surplus, so the last unit may be
// incomplete. The unit must not be empty, or the loop would never end, and should be ASCII where
// the result has to stay valid UTF-8.
std::string repeat(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

// Printable form of a text for failure messages (bytes >= 0x80 as \xNN).
std::string shown(std::string_view text) {
  std::string out = test::printable(text);
  // The 160 characters are counted after escaping, so a byte written as \xNN uses up four of them.
  return out.size() > 160 ? out.substr(0, 160) + "..." : out;
}

bool is_lower_hex8(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Looks at lead bytes and the continuation bytes after them, which is enough to notice a character
// cut in two. The front piece fails because its length runs past the end, and the back piece fails
// because it begins with a continuation byte, which gets length 0. An empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The shifts leave just the marker bits of the lead byte. For example 0xE2 >> 4 is 14, so
    // three bytes, and 0xF0 >> 3 is 30, so four. A continuation byte such as 0x80 matches no row.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// One parsed line: k and n are the two numbers of seq="k/n", attrs is the text between the id and
// the end of the opening tag, and slice is this line's piece of the inner text.
struct Part {
  std::size_t k = 0, n = 0;
  std::string id, attrs, slice;
};

// Reads one EVENT-PART line; nullopt when it does not have a part's form.
std::optional<Part> parse_part(const std::string& line) {
  const std::string open = "<EVENT-PART seq=\"";
  const std::string close = "</EVENT-PART>";
  // Calling rfind with position 0 tests for a prefix. The size test comes before the last
  // comparison because a line shorter than the closing tag would make the subtraction wrap around;
  // it also keeps the opening and closing texts from sharing bytes.
  if (line.rfind(open, 0) != 0 || line.size() < open.size() + close.size() ||
      line.compare(line.size() - close.size(), close.size(), close) != 0) {
    return std::nullopt;
  }
  Part p;
  std::size_t pos = open.size();
  // Reads decimal digits from pos up to the stop character and moves pos past it. An empty number
  // or any other character fails and leaves pos where it was.
  auto number = [&](char stop, std::size_t* out) {
    auto end = line.find(stop, pos);
    if (end == std::string::npos || end == pos) return false;
    for (std::size_t i = pos; i < end; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    *out = std::stoul(line.substr(pos, end - pos));
    pos = end + 1;
    return true;
  };
  // The order matters because both calls move pos: for seq="2/3" the first takes 2 and the slash,
  // the second takes 3 and the closing quote.
  if (!number('/', &p.k) || !number('"', &p.n)) return std::nullopt;
  const std::string id_open = " id=\"";
  if (line.compare(pos, id_open.size(), id_open) != 0) return std::nullopt;
  pos += id_open.size();
  p.id = line.substr(pos, 8);
  pos += 8;
  if (line.compare(pos, 1, "\"") != 0) return std::nullopt;
  ++pos;
  // The first '>' ends the opening tag, so the attributes must not hold a raw one; the slice may,
  // since the search stops before it.
  auto gt = line.find('>', pos);
  if (gt == std::string::npos) return std::nullopt;
  if (gt != pos) {
    if (line[pos] != ' ') return std::nullopt;
    p.attrs = line.substr(pos + 1, gt - pos - 1);
  }
  p.slice = line.substr(gt + 1, line.size() - close.size() - gt - 1);
  return p;
}

// Checks the lines that split_event made of make_event(attrs, inner) and
// returns their parts: numbering, one shared id, the attribute text on the
// first part only, slices within their budgets that give the inner text back
// and never cut a character of a valid UTF-8 inner text.
std::vector<Part> check_parts(const std::string& attrs,
                              const std::string& inner, std::size_t limit,
                              const std::vector<std::string>& lines) {
  std::vector<Part> parts;
  std::string joined;
  // The pieces of an invalid text cannot all be valid, so the check on each slice is made only
  // when the whole text passes.
  const bool utf8 = valid_utf8(inner);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i + 1) + ": " + shown(lines[i]));
    auto p = parse_part(lines[i]);
    if (!p) {
      // The ASSERT macros return without a value and cannot be used in a function that returns a
      // vector. The empty result makes the callers' own checks on the number of parts fail as
      // well.
      ADD_FAILURE() << "not an EVENT-PART line";
      return {};
    }
    EXPECT_EQ(p->k, i + 1);
    EXPECT_EQ(p->n, lines.size());
    EXPECT_TRUE(is_lower_hex8(p->id));
    if (i > 0) {
      EXPECT_EQ(p->id, parts[0].id);
    }
    EXPECT_EQ(p->attrs, i == 0 ? attrs : "");
    // A part may spend 55 bytes on its tags: 49 with one-digit numbers, leaving room for six more
    // digits. The first part also pays for a space and the attributes. With limit 400 and the 19
    // bytes of type="msg" from="a" that gives 325 bytes for the first slice and 345 for later
    // ones. The limit must be at least 56 plus the attribute size, or the unsigned subtraction
    // wraps around.
    const std::size_t budget = i == 0 ? limit - 56 - attrs.size() : limit - 55;
    EXPECT_LE(p->slice.size(), budget);
    // The last part just holds what is left, so it has no lower bound.
    if (i + 1 < lines.size()) {
      // A cut moves back at most to the start of a 4-byte character.
      EXPECT_GE(p->slice.size() + 3, budget);
    }
    if (utf8) {
      EXPECT_TRUE(valid_utf8(p->slice));
    }
    joined += p->slice;
    parts.push_back(std::move(*p));
  }
  EXPECT_EQ(joined, inner) << "slices do not give the inner text back";
  return parts;
}

// ---- Escaping and recognition ---------------------------------------------

TEST(Escape, ReplacesMarkupCharactersOnly) {
  struct Case {
    std::string in, attr, text;
  };
  // Each character is replaced once, and existing entities are not recognised: "&amp;" becomes
  // "&amp;amp;". The two functions differ in the line feed alone, which an attribute keeps and a
  // text turns into <br>. That <br> must not be escaped in its turn.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a&b", "a&amp;b", "a&amp;b"},
      {"<b>", "&lt;b&gt;", "&lt;b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"&lt;&quot;", "&amp;lt;&amp;quot;", "&amp;lt;&amp;quot;"},
      {"a\nb", "a\nb", "a<br>b"},
      {"\n\n", "\n\n", "<br><br>"},
      {"it's\t\r\x01", "it's\t\r\x01", "it's\t\r\x01"},
      {"\xE2\x82\xAC<", "\xE2\x82\xAC&lt;", "\xE2\x82\xAC&lt;"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + shown(c.in));
    EXPECT_EQ(escape_attr(c.in), c.attr);
    EXPECT_EQ(escape_text(c.in), c.text);
  }
}

// Only the two ends count, compared byte for byte. What lies between them may be malformed, and
// "<EVENT </EVENT>" passes even though its opening tag has no '>' of its own. A single space after
// the closing tag is enough to fail.
TEST(IsEventText, NeedsOpeningWithSpaceAndClosingTag) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"<EVENT type=\"msg\">x</EVENT>", true},
      {"<EVENT broken < & inside</EVENT>", true},
      {"<EVENT </EVENT>", true},
      {"<EVENT>x</EVENT>", false},
      {"<EVENTS a>x</EVENT>", false},
      {"<EVENT type=\"msg\">x</EVENT> ", false},
      {" <EVENT type=\"msg\">x</EVENT>", false},
      {"<event type=\"msg\">x</event>", false},
      {"<EVENT-PART seq=\"1/2\" id=\"0\">x</EVENT-PART>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_event_text(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(ParseEventWrapper, SplitsNameAttributesAndInnerText) {
  struct Case {
    std::string text;
    std::optional<EventWrapper> expected;
  };
  // The first '>' ends the attributes and the last closing tag ends the inner text, so in "<EVENT
  // a>x>y</EVENT></EVENT>" the inner text is "x>y</EVENT>". White space around the attributes is
  // trimmed, including U+00A0 and U+3000, but the name itself must be followed by a space or '>',
  // not a tab. In "<EVENT abc</EVENT>" the first '>' belongs to the closing tag, so there is no
  // inner text to return.
  const std::vector<Case> cases = {
      {"<EVENT type=\"msg\" from=\"a\">hi</EVENT>",
       EventWrapper{"EVENT", "type=\"msg\" from=\"a\"", "hi"}},
      {"<EVENT   type=\"x\" \t >in</EVENT>",
       EventWrapper{"EVENT", "type=\"x\"", "in"}},
      {"<EVENT \xC2\xA0type=\"x\"\xE3\x80\x80>in</EVENT>",
       EventWrapper{"EVENT", "type=\"x\"", "in"}},
      {"<EVENT>in</EVENT>", EventWrapper{"EVENT", "", "in"}},
      {"<EVENT ></EVENT>", EventWrapper{"EVENT", "", ""}},
      {"<EVENT a>x>y</EVENT></EVENT>",
       EventWrapper{"EVENT", "a", "x>y</EVENT>"}},
      {"<EVENT-PART a>x</EVENT>", std::nullopt},
      {"<EVENTS a>x</EVENT>", std::nullopt},
      {"<NOTE a>x</NOTE>", std::nullopt},
      {"<EVENT\ta>x</EVENT>", std::nullopt},
      {"EVENT a>x</EVENT>", std::nullopt},
      {"<EVENT a x</EVENT", std::nullopt},
      {"<EVENT a>x</EVENT-PART>", std::nullopt},
      {"<EVENT abc</EVENT>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + shown(c.text));
    auto got = parse_event_wrapper(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, c.expected->name);
    EXPECT_EQ(got->attrs, c.expected->attrs);
    EXPECT_EQ(got->inner, c.expected->inner);
  }
}

TEST(ParseTimedPulse, ReadsTargetFiredAndText) {
  struct Case {
    std::string body;
    std::optional<TimedPulse> expected;
  };
  // The target ends at the first semicolon and the fired part at the first closing parenthesis, so
  // "fired=b; c=d" keeps its semicolon. After the parenthesis one ": " is dropped if it is there
  // in full: "): : x" gives ": x", and "):x" gives ":x" with the colon kept. The white space after
  // the semicolon may be missing, but the order of the two fields is fixed.
  const std::vector<Case> cases = {
      {"TIMED PULSE (target=2023-11-14T14:13:20-08:00; "
       "fired=2023-11-14T14:13:21-08:00): stand-up",
       TimedPulse{"2023-11-14T14:13:20-08:00", "2023-11-14T14:13:21-08:00",
                  "stand-up"}},
      {"TIMED PULSE (target=a;fired=b): x", TimedPulse{"a", "b", "x"}},
      {"TIMED PULSE (target=a; \t fired=b c): x", TimedPulse{"a", "b c", "x"}},
      {"TIMED PULSE (target=a; fired=b; c=d): x",
       TimedPulse{"a", "b; c=d", "x"}},
      {"TIMED PULSE (target=; fired=): ", TimedPulse{"", "", ""}},
      {"TIMED PULSE (target=a; fired=b)", TimedPulse{"a", "b", ""}},
      {"TIMED PULSE (target=a; fired=b)rest", TimedPulse{"a", "b", "rest"}},
      {"TIMED PULSE (target=a; fired=b):x", TimedPulse{"a", "b", ":x"}},
      {"TIMED PULSE (target=a; fired=b): : x", TimedPulse{"a", "b", ": x"}},
      {"TIMED PULSE (target=a; fired=b): (x) y\nz",
       TimedPulse{"a", "b", "(x) y\nz"}},
      {"TIMED PULSE (target=a): x", std::nullopt},
      {"TIMED PULSE (target=a; when=b): x", std::nullopt},
      {"TIMED PULSE (target=a; fired=b", std::nullopt},
      {"TIMED PULSE ( target=a; fired=b): x", std::nullopt},
      {"TIMED PULSE (fired=b; target=a): x", std::nullopt},
      {"TIMED PULSE(target=a; fired=b): x", std::nullopt},
      {"timed pulse (target=a; fired=b): x", std::nullopt},
      {" TIMED PULSE (target=a; fired=b): x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + shown(c.body));
    auto got = parse_timed_pulse(c.body);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->target, c.expected->target);
    EXPECT_EQ(got->fired, c.expected->fired);
    EXPECT_EQ(got->text, c.expected->text);
  }
}

TEST(TimedPulseBody, WrittenAsParsedBack) {
  const std::vector<std::pair<TimedPulse, std::string>> cases = {
      {{"2023-11-14T14:13:20-08:00", "2023-11-14T14:13:21-08:00", "stand-up"},
       "TIMED PULSE (target=2023-11-14T14:13:20-08:00; "
       "fired=2023-11-14T14:13:21-08:00): stand-up"},
      {{"", "", ""}, "TIMED PULSE (target=; fired=): "},
      {{"a", "b", "(x) y\nz: w"},
       "TIMED PULSE (target=a; fired=b): (x) y\nz: w"},
  };
  for (const auto& [pulse, want] : cases) {
    SCOPED_TRACE("body: " + shown(want));
    EXPECT_EQ(timed_pulse_body(pulse), want);
    // Parsing starts from the expected text rather than from the writer's result, so a fault in
    // one function does not show up as a failure of the other.
    auto back = parse_timed_pulse(want);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, pulse.target);
    EXPECT_EQ(back->fired, pulse.fired);
    EXPECT_EQ(back->text, pulse.text);
  }
}

// ---- Rendering ------------------------------------------------------------

TEST(RenderEvent, PicksFormAndEscapes) {
  const std::string pulse =
      "TIMED PULSE (target=2023-11-14T14:13:20-08:00; "
      "fired=2023-11-14T14:13:21-08:00): stand-up";
  struct Case {
    const char* what;
    std::string sender, body;
    std::optional<std::string> expected;
  };
  // The notice is looked for before the event form: from another sender it drops the message even
  // inside a finished event, while from the listener's own id it is ordinary text. A pulse body
  // becomes an alarm only if the sender equals the listener's id byte for byte, so "ME" is not
  // "me". A pulse that does not parse falls back to a plain message.
  const std::vector<Case> cases = {
      {"message", "peer", "hello",
       "<EVENT type=\"msg\" from=\"peer\">hello</EVENT>"},
      {"empty sender", "", "hello",
       "<EVENT type=\"msg\" from=\"\">hello</EVENT>"},
      {"alarm from own id", "me", pulse,
       "<EVENT type=\"alarm\" target-time=\"2023-11-14T14:13:20-08:00\" "
       "current-time=\"2023-11-14T14:13:21-08:00\">stand-up</EVENT>"},
      {"alarm parts escaped", "me",
       "TIMED PULSE (target=t<1; fired=f&2): a\n\"b\"",
       "<EVENT type=\"alarm\" target-time=\"t&lt;1\" current-time=\"f&amp;2\">"
       "a<br>&quot;b&quot;</EVENT>"},
      {"pulse body from another sender", "peer", pulse,
       "<EVENT type=\"msg\" from=\"peer\">" + pulse + "</EVENT>"},
      {"sender compared as exact bytes", "ME", pulse,
       "<EVENT type=\"msg\" from=\"ME\">" + pulse + "</EVENT>"},
      {"pulse without fired part", "me", "TIMED PULSE (target=x): y",
       "<EVENT type=\"msg\" from=\"me\">TIMED PULSE (target=x): y</EVENT>"},
      {"notice from another sender", "peer", "x [WORKING_PERCH_NOTICE] y",
       std::nullopt},
      {"notice inside an event from another sender", "peer",
       "<EVENT type=\"x\">[WORKING_PERCH_NOTICE]</EVENT>", std::nullopt},
      {"notice from own id", "me", "x [WORKING_PERCH_NOTICE] y",
       "<EVENT type=\"msg\" from=\"me\">x [WORKING_PERCH_NOTICE] y</EVENT>"},
      {"event body passes unchanged", "peer",
       "<EVENT type=\"x\">a < b & \"c</EVENT>",
       "<EVENT type=\"x\">a < b & \"c</EVENT>"},
      {"line feed", "peer", "a\nb\n",
       "<EVENT type=\"msg\" from=\"peer\">a<br>b<br></EVENT>"},
      {"quote in sender", "pe\"er", "x",
       "<EVENT type=\"msg\" from=\"pe&quot;er\">x</EVENT>"},
      {"ampersand first", "a&b", "&amp; <i>",
       "<EVENT type=\"msg\" from=\"a&amp;b\">&amp;amp; &lt;i&gt;</EVENT>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": sender " + shown(c.sender) +
                 ", body " + shown(c.body));
    EXPECT_EQ(render_event("me", c.sender, c.body), c.expected);
  }
}

TEST(FileDropEvent, EscapesEveryAttribute) {
  EXPECT_EQ(
      file_drop_event("commune", "/p/.claude/a\"b&c.md", "<me>"),
      "<EVENT type=\"file_drop\" kind=\"commune\" "
      "path=\"/p/.claude/a&quot;b&amp;c.md\" from=\"&lt;me&gt;\"></EVENT>");
  EXPECT_EQ(file_drop_event("", "", ""),
            "<EVENT type=\"file_drop\" kind=\"\" path=\"\" from=\"\"></EVENT>");
}

// ---- Splitting ------------------------------------------------------------

TEST(SplitEvent, LimitAppliesToRenderedText) {
  // type="msg" from="a" costs 35 bytes around the body.
  struct Case {
    std::size_t body_size, lines;
  };
  // 365 + 35 is exactly 400, which still fits on one line; one byte more has to be split.
  for (const auto& c : {Case{365, 1}, Case{366, 2}}) {
    SCOPED_TRACE("body of " + std::to_string(c.body_size) + " bytes");
    const std::string body = repeat("0123456789", c.body_size);
    const std::string text = *render_event("me", "a", body);
    ASSERT_EQ(text.size(), c.body_size + 35);
    auto lines = split_event(text, kEventLineLimit);
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(lines[0], text);
    } else {
      check_parts("type=\"msg\" from=\"a\"", body, 400, lines);
    }
  }
}

TEST(SplitEvent, ThousandByteMessageGivesThreeParts) {
  const std::string body = repeat("abcdefghijklmnopqrstuvwxyz0123456789", 965);
  const std::string text = *render_event("me", "a", body);
  ASSERT_EQ(text.size(), 1000u);
  auto lines = split_event(text, kEventLineLimit);
  auto parts = check_parts("type=\"msg\" from=\"a\"", body, 400, lines);
  // The slices are 325, 345 and 295 bytes long, which add up to the 965 of the body.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].slice, body.substr(0, 325));
  EXPECT_EQ(parts[1].slice, body.substr(325, 345));
  EXPECT_EQ(parts[2].slice, body.substr(670));
  for (const auto& line : lines) EXPECT_LE(line.size(), kEventLineLimit);
}

TEST(SplitEvent, NeverCutsUtf8Characters) {
  // 3- and 4-byte characters shifted against the budgets by an ASCII prefix.
  const std::string unit = "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC";
  // Guards the test itself: if each cut happened to fall between two characters, the checks would
  // pass without the backward move ever having run.
  bool backed_up = false;
  for (std::size_t shift = 0; shift < 8; ++shift) {
    std::string body = std::string(shift, 'x');
    while (body.size() < 1300) body += unit;
    SCOPED_TRACE("prefix of " + std::to_string(shift) + " bytes");
    ASSERT_TRUE(valid_utf8(body));
    const std::string text = *render_event("me", "a", body);
    auto parts = check_parts("type=\"msg\" from=\"a\"", body, 400,
                             split_event(text, kEventLineLimit));
    // Three full parts hold at most 325 + 345 + 345 = 1015 bytes, fewer than the 1300 of the
    // shortest body.
    EXPECT_GE(parts.size(), 4u);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].slice.size() < (i == 0 ? 325u : 345u)) backed_up = true;
    }
  }
  EXPECT_TRUE(backed_up) << "no case made a cut move back";
}

TEST(SplitEvent, RunOfContinuationBytesOverrunsTheBudget) {
  // From the 10th byte on, no character starts within a whole budget: the
  // cut moves forward to the next start instead of making an empty part.
  const std::string inner =
      std::string(10, 'a') + std::string(500, '\x80') + std::string(100, 'b');
  const std::string attrs = "type=\"msg\" from=\"a\"";
  // The first cut, at byte 325, falls among the continuation bytes and moves back to byte 9, the
  // last character start before it. From there going back would leave the second part empty, so it
  // runs on to the first b and holds 501 bytes instead of 345. That is why check_parts, with its
  // budget limits, is not used here.
  auto lines = split_event(make_event(attrs, inner), 400);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> slices;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto p = parse_part(lines[i]);
    ASSERT_TRUE(p) << shown(lines[i]);
    EXPECT_EQ(p->k, i + 1);
    EXPECT_EQ(p->n, 3u);
    slices.push_back(p->slice);
  }
  EXPECT_EQ(slices[0], std::string(9, 'a'));
  EXPECT_EQ(slices[1], "a" + std::string(500, '\x80'));
  EXPECT_EQ(slices[2], std::string(100, 'b'));
}

TEST(SplitEvent, SplitsOnlyWhenEveryPartHasRoom) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::optional<std::pair<std::string, std::string>> split;  // attrs, inner
  };
  const std::string body(500, 'x');
  // With limit 400 the first budget is 400 - 56 - 312 = 32 bytes, the smallest that is still
  // split; one more attribute byte leaves 31. Later budgets are always larger than the first, so
  // the first one decides.
  const std::string attrs312 = "a=\"" + std::string(308, 'v') + "\"";
  const std::string attrs313 = "a=\"" + std::string(309, 'v') + "\"";
  const std::vector<Case> cases = {
      {"plain text", body, 400, std::nullopt},
      {"other element", "<NOTE a=\"b\">" + body + "</NOTE>", 400, std::nullopt},
      {"no closing tag", "<EVENT a=\"b\">" + body, 400, std::nullopt},
      {"first '>' in the closing tag", "<EVENT a" + body + "</EVENT>", 400,
       std::nullopt},
      {"attrs of 313 bytes", make_event(attrs313, body), 400, std::nullopt},
      {"attrs of 312 bytes", make_event(attrs312, body), 400,
       std::make_pair(attrs312, body)},
      {"first budget 31", make_event("", body), 87, std::nullopt},
      {"first budget 32, no attrs", make_event("", body), 88,
       std::make_pair(std::string(), body)},
      {"later budget 31", make_event("", body), 86, std::nullopt},
      // Long only through white space around the attributes: nothing to
      // split, but still printed.
      {"empty inner text",
       "<EVENT " + std::string(450, ' ') + "a=\"b\"></EVENT>", 400,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + shown(c.text) + ", limit " +
                 std::to_string(c.limit));
    auto lines = split_event(c.text, c.limit);
    if (!c.split) {
      // A text that cannot be split comes back as one unchanged line, even when it is longer than
      // the limit.
      EXPECT_EQ(lines, std::vector<std::string>{c.text});
    } else {
      auto parts = check_parts(c.split->first, c.split->second, c.limit, lines);
      EXPECT_GE(parts.size(), 2u);
    }
  }
}

TEST(EventPartId, EightLowercaseHexDigits) {
  struct Case {
    std::uint64_t nanos;
    const char* id;
  };
  const std::vector<Case> cases = {
      {0, "00000000"},     {1, "7f4a7c15"},
      {2, "fe94f82a"},     {1700000000123456789ull, "8e61feb9"},
      {~0ull, "80b583eb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_part_id_from_nanos(c.nanos), c.id) << "nanos " << c.nanos;
  }
  // This id has no fixed value to compare with, so its form is checked instead.
  const std::string id = event_part_id();
  EXPECT_TRUE(is_lower_hex8(id)) << id;
}

// ---- Printing -------------------------------------------------------------

// args: listener id, sender, "1" for psyche, file holding the body.
ZELK_TEST_CHILD(emit_event) {
  if (args.size() != 4) return 2;
  // The body travels in a file, so command-line quoting and length limits cannot affect it.
  const std::string body = test::read_text(platform::path_from_utf8(args[3]));
  return emit_event(args[0], args[1], body, args[2] == "1").ok() ? 0 : 3;
}

// Returns what the child printed, or a short text in angle brackets that says what went wrong. No
// case expects such a text, so the comparison in the caller fails and shows the reason.
std::string run_emit(const TempDir& dir, const std::string& sender,
                     const std::string& body, bool psyche) {
  const auto body_path = dir.path() / "body.txt";
  const auto out_path = dir.path() / "out.txt";
  test::write_text(body_path, body);
  platform::SpawnOptions options;
  options.stdout_file = out_path;
  auto child = test::spawn_child(
      "emit_event",
      {"me", sender, psyche ? "1" : "0", platform::path_to_utf8(body_path)},
      options);
  if (!child) return "<no child>";
  auto status = child->wait_for(std::chrono::seconds(60));
  if (!status) {
    child->kill();
    child->wait_for(std::chrono::seconds(10));
    return "<child did not end>";
  }
  if (*status != 0) return "<child status " + std::to_string(*status) + ">";
  return test::read_text(out_path);
}

TEST(EmitEvent, PrintsWholeOrSplitLines) {
  const std::string long_body = repeat("0123456789abcdef", 965);
  const std::string long_event =
      "<EVENT type=\"msg\" from=\"a\">" + long_body + "</EVENT>";
  const std::string parts =
      "<EVENT-PART seq=\"1/3\" id=\"@\" type=\"msg\" from=\"a\">" +
      long_body.substr(0, 325) + "</EVENT-PART>\n" +
      "<EVENT-PART seq=\"2/3\" id=\"@\">" + long_body.substr(325, 345) +
      "</EVENT-PART>\n" + "<EVENT-PART seq=\"3/3\" id=\"@\">" +
      long_body.substr(670) + "</EVENT-PART>\n";
  struct Case {
    const char* what;
    std::string sender, body;
    bool psyche;
    std::string expected;  // '@' stands for the part id printed
  };
  const std::vector<Case> cases = {
      {"short", "a", "hi", false,
       "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n"},
      {"short psyche", "a", "hi", true,
       "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n"},
      {"dropped", "a", "[WORKING_PERCH_NOTICE]", false, ""},
      {"dropped psyche", "a", "[WORKING_PERCH_NOTICE]", true, ""},
      {"long psyche", "a", long_body, true, long_event + "\n"},
      {"long split", "a", long_body, false, parts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string out = run_emit(dir, c.sender, c.body, c.psyche);
    std::string expected = c.expected;
    // The id is taken from the first part printed and put in place of each '@', so a later part
    // with a different id makes the comparison fail. This needs a body without '@', which holds
    // for the hex digits used here.
    if (auto at = expected.find('@'); at != std::string::npos) {
      auto id_at = out.find(" id=\"");
      ASSERT_NE(id_at, std::string::npos) << shown(out);
      const std::string id = out.substr(id_at + 5, 8);
      EXPECT_TRUE(is_lower_hex8(id)) << id;
      for (; at != std::string::npos; at = expected.find('@', at)) {
        expected.replace(at, 1, id);
      }
    }
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace zelk
