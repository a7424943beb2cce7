#include "zelk/listing.h"

#include <algorithm>
#include <charconv>

#include "common/diag.h"
#include "platform/platform.h"
#include "zelk/operator_text.h"

namespace zelk {

namespace {

constexpr const char* kCutMark = "\u2026";  // one column
constexpr std::size_t kGap = 2;              // spaces between columns

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The start of text that fits in `columns`, cut before a lead byte.
std::string first_columns(const std::string& text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == columns) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// line cut to width columns, the last of them the cut mark.
std::string fitted(const std::string& line, std::size_t width) {
  if (display_width(line) <= width) return line;
  if (width == 0) return "";
  return first_columns(line, width - 1) + kCutMark;
}

}  // namespace

std::size_t display_width(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) {
        return !continuation(static_cast<unsigned char>(c));
      }));
}

ListingStyle listing_style(bool legend) {
  ListingStyle style;
  style.terminal = platform::standard_output_is_terminal();
  style.legend = legend;
  if (!style.terminal) return style;
  if (auto columns = platform::terminal_columns()) {
    style.width = *columns;
  } else if (auto text = platform::get_env("COLUMNS")) {
    // A terminal that does not say its size; COLUMNS as the shell set it.
    std::size_t value = 0;
    auto [ptr, ec] =
        std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec == std::errc() && ptr == text->data() + text->size() && value > 0) {
      style.width = value;
    }
  }
  return style;
}

std::string render_listing(const ListingRow& header,
                           const std::vector<ListingRow>& rows,
                           const ListingStyle& style) {
  if (rows.empty()) return "";
  std::vector<ListingRow> lines;
  if (style.terminal && style.legend) lines.push_back(header);
  for (const auto& row : rows) {
    ListingRow cells;
    for (const auto& cell : row) cells.push_back(printable_line(cell));
    lines.push_back(std::move(cells));
  }
  std::string out;
  if (!style.terminal) {
    for (const auto& cells : lines) {
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c) out += '\t';
        out += cells[c];
      }
      out += '\n';
    }
    return out;
  }
  // Every column but the last as wide as its widest cell.
  std::vector<std::size_t> widths(header.size(), 0);
  for (const auto& cells : lines) {
    for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
      widths[c] = std::max(widths[c], display_width(cells[c]));
    }
  }
  for (const auto& cells : lines) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      line += cells[c];
      if (c + 1 < cells.size()) {
        line.append(widths[c] - display_width(cells[c]) + kGap, ' ');
      }
    }
    out += fitted(line, style.width);
    out += '\n';
  }
  return out;
}

}  // namespace zelk
