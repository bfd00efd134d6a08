#include "tui/screen.h"

#include <array>
#include <cstdlib>

#include "core/cells.h"
#include "core/format.h"

namespace tarvinel::tui {

using dashboard::Frame;
using dashboard::Style;

namespace {

constexpr std::array<int, 6> kCube = {0, 95, 135, 175, 215, 255};

int nearestCube(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCube[static_cast<std::size_t>(i)] - v) < std::abs(kCube[static_cast<std::size_t>(best)] - v))
      best = i;
  }
  return best;
}

int distance(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

void moveTo(std::string& out, int x, int y) {
  out += "\x1b[";
  out += std::to_string(y + 1);
  out += ';';
  out += std::to_string(x + 1);
  out += 'H';
}

}  // namespace

int paletteIndex(std::uint32_t rgb) {
  int r = static_cast<int>((rgb >> 16) & 0xff), g = static_cast<int>((rgb >> 8) & 0xff),
      b = static_cast<int>(rgb & 0xff);
  int ri = nearestCube(r), gi = nearestCube(g), bi = nearestCube(b);
  int best = 16 + 36 * ri + 6 * gi + bi;
  int bestDistance = distance(r, g, b, kCube[static_cast<std::size_t>(ri)], kCube[static_cast<std::size_t>(gi)],
                              kCube[static_cast<std::size_t>(bi)]);
  // The grey ramp: 232 + i is 8 + 10 i.
  int grey = std::clamp(((r + g + b) / 3 - 8 + 5) / 10, 0, 23);
  int level = 8 + 10 * grey;
  if (distance(r, g, b, level, level, level) < bestDistance) best = 232 + grey;
  return best;
}

std::vector<Screen::Cell> Screen::layout(const Frame& frame, int width, int height) const {
  std::vector<Cell> cells(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < static_cast<int>(frame.lines.size()) && y < height; ++y) {
    int x = 0;
    Cell* row = &cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)];
    for (const auto& run : frame.lines[static_cast<std::size_t>(y)].runs) {
      // Each cluster goes to the column our own measure gives it, the measure the frame's
      // targets were laid out with.
      forEachCluster(run.text, [&](std::string_view cluster) {
        int w = static_cast<int>(clusterWidth(cluster));
        if (w == 0 || x + w > width) {
          x += w;
          return;
        }
        row[x].text = cluster == " " ? std::string() : std::string(cluster);
        row[x].style = run.style;
        if (w == 2) {
          row[x + 1].tail = true;
          row[x + 1].style = run.style;
        }
        x += w;
      });
    }
  }
  return cells;
}

void Screen::colour(std::string& out, bool background, std::uint32_t rgb) const {
  if (colours_ == Colours::TrueColour) {
    out += background ? ";48;2;" : ";38;2;";
    out +=
        std::to_string((rgb >> 16) & 0xff) + ';' + std::to_string((rgb >> 8) & 0xff) + ';' + std::to_string(rgb & 0xff);
  } else {
    out += background ? ";48;5;" : ";38;5;";
    out += std::to_string(paletteIndex(rgb));
  }
}

// One complete rendition: reset, then what the style sets.
void Screen::sgr(std::string& out, const Style& style) const {
  out += "\x1b[0";
  if (style.bold) out += ";1";
  if (style.underline) out += ";4";
  if (style.fg) colour(out, false, *style.fg);
  if (style.bg) colour(out, true, *style.bg);
  out += 'm';
}

std::string Screen::draw(const Frame& frame, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  std::vector<Cell> next = layout(frame, width, height);
  std::string out;
  if (!valid_ || width != width_ || height != height_) {
    // Start from a cleared screen: everything blank in the default rendition.
    out += "\x1b[0m\x1b[2J";
    shown_.assign(next.size(), Cell{});
    width_ = width;
    height_ = height;
    valid_ = true;
  }
  // Every draw leaves the terminal in the default rendition.
  const Style plain{};
  Style current = plain;
  int cx = -1, cy = -1;  // where the terminal's cursor is; unknown at first
  for (int y = 0; y < height; ++y) {
    std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    // From here on the row is blank in the default rendition, so one erase covers it.
    int blankFrom = width;
    while (blankFrom > 0 && next[base + static_cast<std::size_t>(blankFrom - 1)] == Cell{}) --blankFrom;
    for (int x = 0; x < width; ++x) {
      Cell& was = shown_[base + static_cast<std::size_t>(x)];
      const Cell& cell = next[base + static_cast<std::size_t>(x)];
      if (was == cell) continue;
      if (cx != x || cy != y) moveTo(out, x, y);
      if (x >= blankFrom) {
        if (current != plain) out += "\x1b[0m";
        current = plain;
        out += "\x1b[K";
        for (int i = x; i < width; ++i) shown_[base + static_cast<std::size_t>(i)] = Cell{};
        cx = x;
        cy = y;
        break;
      }
      if (cell.tail) {
        // The right half of a wide cluster whose left half is unchanged: the terminal holds it.
        was = cell;
        continue;
      }
      if (current != cell.style) {
        sgr(out, cell.style);
        current = cell.style;
      }
      out += cell.text.empty() ? std::string_view(" ") : std::string_view(cell.text);
      was = cell;
      cx = x + 1;
      cy = y;
      if (x + 1 < width && next[base + static_cast<std::size_t>(x + 1)].tail) {
        shown_[base + static_cast<std::size_t>(x + 1)] = next[base + static_cast<std::size_t>(x + 1)];
        ++x;
        cx = x + 1;
      }
    }
  }
  if (current != plain) out += "\x1b[0m";
  return out;
}

}  // namespace tarvinel::tui
