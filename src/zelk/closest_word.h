// The word a mistyped one was most likely meant to be, for "did you mean"
// hints.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

// The candidate that `word` is a prefix of, if only one is; otherwise the
// candidate fewest edits away (insertions, deletions, substitutions and
// swaps of two neighbours), first in order on a tie, when at most two edits
// and fewer than half the word's letters. Nothing for an exact match or a
// word too far from every candidate.
std::optional<std::string> closest_word(
    std::string_view word, std::span<const std::string> candidates);

}  // namespace zelk
