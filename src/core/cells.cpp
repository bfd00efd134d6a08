#include "core/cells.h"

#include <utf8proc.h>

namespace tarvinel {

namespace {

// The code point at i and its byte length; a length of 0 for a byte that starts no valid one.
std::size_t decode(std::string_view s, std::size_t i, utf8proc_int32_t& cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool regionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool ascii(unsigned char c) { return c < 0x80; }

}  // namespace

namespace internal {

std::size_t clusterLength(std::string_view text, std::size_t i) {
  // Most text drawn is ASCII: an ASCII character followed by another (or by nothing) is a cluster
  // of its own, except a carriage return before a line feed.
  auto c = static_cast<unsigned char>(text[i]);
  if (ascii(c) && (i + 1 == text.size() ||
                   (ascii(static_cast<unsigned char>(text[i + 1])) && !(c == '\r' && text[i + 1] == '\n')))) {
    return 1;
  }
  utf8proc_int32_t first = 0;
  std::size_t n = decode(text, i, first);
  if (n == 0) return 1;
  utf8proc_int32_t state = 0, previous = first;
  std::size_t end = i + n;
  while (end < text.size()) {
    utf8proc_int32_t next = 0;
    std::size_t m = decode(text, end, next);
    if (m == 0 || utf8proc_grapheme_break_stateful(previous, next, &state)) break;
    previous = next;
    end += m;
  }
  return end - i;
}

}  // namespace internal

std::size_t clusterWidth(std::string_view cluster) {
  if (cluster.size() == 1 && ascii(static_cast<unsigned char>(cluster[0]))) {
    auto c = static_cast<unsigned char>(cluster[0]);
    return c >= 0x20 && c != 0x7f ? 1 : 0;
  }
  utf8proc_int32_t cp = 0;
  std::size_t n = decode(cluster, 0, cp);
  if (n == 0) return 1;
  if (regionalIndicator(cp)) return 2;
  int width = utf8proc_charwidth(cp);
  for (std::size_t i = n; i < cluster.size();) {
    utf8proc_int32_t next = 0;
    std::size_t m = decode(cluster, i, next);
    if (m == 0) break;
    if (next == 0xFE0F || next == 0x20E3) width = 2;  // emoji presentation, keycap
    if (width == 0) width = utf8proc_charwidth(next);
    i += m;
  }
  return static_cast<std::size_t>(width < 0 ? 0 : width > 2 ? 2 : width);
}

std::size_t cellWidth(std::string_view text) {
  std::size_t total = 0;
  forEachCluster(text, [&](std::string_view c) { total += clusterWidth(c); });
  return total;
}

std::string_view truncateCells(std::string_view text, std::size_t width) {
  std::size_t used = 0, end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = internal::clusterLength(text, i);
    std::size_t w = clusterWidth(text.substr(i, n));
    if (used + w > width) break;
    used += w;
    i += n;
    end = i;
  }
  return text.substr(0, end);
}

std::string padCells(std::string_view text, std::size_t width) {
  std::string_view kept = truncateCells(text, width);
  std::string out(kept);
  out.append(width - cellWidth(kept), ' ');
  return out;
}

}  // namespace tarvinel
