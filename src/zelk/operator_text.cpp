#include "zelk/operator_text.h"

#include <cstdio>
#include <limits>

#include "common/diag.h"
#include "common/nestory.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace zelk {

void say(const std::string& line) {
  write_stderr("zelk: " + one_line(line) + "\n");
}

bool check_id(const std::string& what, const std::string& id) {
  auto valid = validate_listener_id(id);
  if (!valid) {
    say("invalid " + what + " \"" + printable_line(id) +
        "\": " + valid.error().message);
    return false;
  }
  auto spelling = check_id_spelling(id);
  if (!spelling) {
    say("refused " + what + " \"" + printable_line(id) +
        "\": " + spelling.error().message);
    return false;
  }
  return true;
}

std::string printable_line(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string utf8;
  utf8.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = platform::utf8_sequence(text, i, &bad);
    if (n > 0) {
      utf8.append(text, i, n);
      i += n;
      continue;
    }
    for (std::size_t end = i + bad; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      utf8 += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
    }
  }
  return one_line(utf8);
}

std::int64_t seconds_between(std::int64_t from, std::int64_t to) {
  __int128 diff = static_cast<__int128>(to) - from;
  if (diff > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (diff < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(diff);
}

std::string span_text(std::int64_t seconds) {
  // Negated in unsigned arithmetic, so INT64_MIN has a size too.
  std::uint64_t s = seconds < 0 ? static_cast<std::uint64_t>(-(seconds + 1)) + 1
                                : static_cast<std::uint64_t>(seconds);
  const std::uint64_t days = s / 86400, hours = s % 86400 / 3600,
                      minutes = s % 3600 / 60, secs = s % 60;
  auto n = [](std::uint64_t v, const char* unit) {
    return std::to_string(v) + unit;
  };
  if (days > 0) return n(days, "d ") + n(hours, "h");
  if (hours > 0) return n(hours, "h ") + n(minutes, "m");
  if (minutes > 0) return n(minutes, "m ") + n(secs, "s");
  return n(secs, "s");
}

std::string due_text(std::int64_t epoch, std::int64_t now) {
  std::int64_t ahead = seconds_between(now, epoch);
  if (ahead > 0) return "in " + span_text(ahead);
  if (ahead == 0) return "due now";
  return "overdue " + span_text(ahead);
}

std::string age_text(std::int64_t created_at, std::int64_t now) {
  std::int64_t age = seconds_between(created_at, now);
  if (age >= 0) return span_text(age) + " ago";
  return "in " + span_text(age);
}

std::string shortened(const std::string& text, std::size_t max_chars) {
  std::string line = printable_line(text);
  if (max_chars == 0) return "";
  // Counts code points by their lead bytes; cuts before a lead byte, so a
  // character is never split.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (chars == max_chars - 1) {
      std::size_t rest = 0;
      for (std::size_t j = i; j < line.size(); ++j) {
        if ((static_cast<unsigned char>(line[j]) & 0xC0) != 0x80) ++rest;
      }
      if (rest > 1) return line.substr(0, i) + "\u2026";
      return line;
    }
    ++chars;
  }
  return line;
}

bool print_out(const std::string& text) {
  Status st = write_stdout(text);
  if (!st) say(st.error().message);
  return st.ok();
}

bool print_json(const OrderedJson& document) {
  return print_out(
      document.dump(2, ' ', false, OrderedJson::error_handler_t::replace) +
      "\n");
}

}  // namespace zelk
