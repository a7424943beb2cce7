// The one way zelk's listings (agents, pulses, inbox, history) print their
// rows. In a pipe or file: tab-separated rows in full, no header, the form
// scripts read. On a terminal: a header line (unless --no-legend), columns
// aligned to their content, and each line cut to the terminal's width in its
// last column, marked with "…".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelk {

struct ListingStyle {
  bool terminal = false;
  bool legend = true;       // the header line, on a terminal
  std::size_t width = 80;  // the terminal's columns
};

// The style for standard output as it is now; legend false for --no-legend.
ListingStyle listing_style(bool legend);

using ListingRow = std::vector<std::string>;

// The listing's text: every cell one line (control characters and bytes
// that are not UTF-8 escaped, as printable_line has them),
// rows ended by "\n"; nothing for no rows. header has as many cells as each
// row.
std::string render_listing(const ListingRow& header,
                           const std::vector<ListingRow>& rows,
                           const ListingStyle& style);

// Columns that text takes on a terminal: one per code point.
std::size_t display_width(const std::string& text);

}  // namespace zelk
