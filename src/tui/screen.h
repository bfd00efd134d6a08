// What the terminal shows, cell by cell, and the bytes that turn it into the next frame: only the
// cells that differ are sent, and a frame like the one shown sends nothing at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dashboard/frame.h"

namespace tarvinel::tui {

enum class Colours { TrueColour, Palette256 };

// The xterm 256-colour palette entry nearest to 0xRRGGBB (the 6×6×6 cube or the grey ramp).
int paletteIndex(std::uint32_t rgb);

class Screen {
 public:
  explicit Screen(Colours colours = Colours::TrueColour) : colours_(colours) {}

  // The bytes that change the picture shown into frame at width × height; empty when nothing
  // differs. A size other than the last one clears the screen and draws everything.
  std::string draw(const dashboard::Frame& frame, int width, int height);

  // The next draw paints everything: the terminal's picture is no longer known (it asked for a
  // repaint, or something else wrote to it).
  void invalidate() { valid_ = false; }

 private:
  struct Cell {
    std::string text;  // one cluster; empty is a blank
    dashboard::Style style;
    bool tail = false;  // the right half of a wide cluster to its left
    bool operator==(const Cell&) const = default;
  };

  std::vector<Cell> layout(const dashboard::Frame& frame, int width, int height) const;
  void sgr(std::string& out, const dashboard::Style& style) const;
  void colour(std::string& out, bool background, std::uint32_t rgb) const;

  Colours colours_;
  std::vector<Cell> shown_;
  int width_ = 0;
  int height_ = 0;
  bool valid_ = false;
};

}  // namespace tarvinel::tui
