// Shared pieces of the operator commands' output.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/diag.h"

namespace zelk {

using OrderedJson = nlohmann::ordered_json;

// "zelk: <line>" on standard error, the line as one_line gives it (user
// input echoed in it can neither break the line nor drive the terminal).
void say(const std::string& line);
// one_line, with every byte that begins no well-formed UTF-8 sequence
// written as "\xNN" too: what the listings show of stored texts.
std::string printable_line(const std::string& text);
// Says why an id given as `what` is invalid, or refused because the files
// of another spelling exist (check_id_spelling); false then.
bool check_id(const std::string& what, const std::string& id);

// A span of whole seconds, at most two units: "3s", "4m 10s", "1h 0m",
// "2d 3h". Negative spans print as their size.
std::string span_text(std::int64_t seconds);
// Due time against now: "in 4m 10s", "due now", "overdue 3s".
std::string due_text(std::int64_t epoch, std::int64_t now);
// Age of something created at created_at: "5m 2s ago" (or "in 3s" when the
// clock has gone back).
std::string age_text(std::int64_t created_at, std::int64_t now);
// epoch - now without overflow, clamped to the int64 range.
std::int64_t seconds_between(std::int64_t from, std::int64_t to);

// printable_line, cut to at most max_chars characters (code points) with "…" at the
// end when it was longer.
std::string shortened(const std::string& text, std::size_t max_chars);

// Writes a command's answer on standard output; false, having said why,
// when it could not be written.
bool print_out(const std::string& text);
// The document, two-space indented, with a final line feed, as print_out;
// text that is not UTF-8 is written with U+FFFD in its place.
bool print_json(const OrderedJson& document);

}  // namespace zelk
