/*
 * Suggests a candidate for a mistyped word in two passes: a unique prefix match first, then the
 * smallest edit distance. The first pass also finds an exact match, which ends the search without
 * a hint.
 */
#include "zelk/closest_word.h"

#include <algorithm>
#include <vector>

namespace zelk {
namespace {

// Optimal string alignment distance: edits where a swap of neighbours
// counts as one ("sned" is one edit from "send").
std::size_t edits(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i letters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(n + 1,
                                          std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "sned" and "send" this applies at i = j = 3: d[1][1] + 1 gives 1, where two
      // substitutions cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::optional<std::string> closest_word(
    std::string_view word, std::span<const std::string> candidates) {
  if (word.empty()) return std::nullopt;
  const std::string* prefixed = nullptr;
  std::size_t prefixes = 0;
  for (const std::string& c : candidates) {
    if (c == word) return std::nullopt;
    if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) {
      prefixed = &c;
      ++prefixes;
    }
  }
  // Several prefix matches are ambiguous, so distance decides.
  if (prefixes == 1) return *prefixed;
  const std::string* best = nullptr;
  std::size_t best_edits = 3;
  for (const std::string& c : candidates) {
    const std::size_t e = edits(word, c);
    // Four letters allow one edit, five allow two, and two letters none.
    if (e < best_edits && 2 * e < word.size()) {
      best = &c;
      best_edits = e;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace zelk
