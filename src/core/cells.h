// Terminal cells: how wide text is on a terminal, counted by grapheme cluster, so that padding,
// truncation and every position drawn on screen agree on the same input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvinel {

// The cells of one grapheme cluster: two for wide (East Asian) characters and for emoji (an
// emoji presentation selector, a keycap or a flag pair makes a cluster wide), none for a cluster
// of only zero-width characters (combining marks on nothing, control characters), one otherwise.
// An invalid UTF-8 byte is a cluster of its own, one cell wide (it is shown as U+FFFD).
std::size_t clusterWidth(std::string_view cluster);

// The sum over the text's grapheme clusters.
std::size_t cellWidth(std::string_view text);

// The longest prefix of whole clusters that fits in width cells.
std::string_view truncateCells(std::string_view text, std::size_t width);

// Truncated to width, then padded with spaces to exactly width cells.
std::string padCells(std::string_view text, std::size_t width);

// Calls f(cluster) for each grapheme cluster in order.
template <typename F>
void forEachCluster(std::string_view text, F&& f);

namespace internal {
// The byte length of the grapheme cluster that starts at i.
std::size_t clusterLength(std::string_view text, std::size_t i);
}  // namespace internal

template <typename F>
void forEachCluster(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = internal::clusterLength(text, i);
    f(text.substr(i, n));
    i += n;
  }
}

}  // namespace tarvinel
