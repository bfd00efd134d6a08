// The terminal picture: what Screen::draw sends, played on a small terminal model that behaves
// as xterm does for the sequences used (cursor position, renditions, erase, wide clusters).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/cells.h"
#include "tui/screen.h"

namespace tarvinel::tui {
namespace {

using dashboard::Frame;
using dashboard::Style;
using dashboard::Styled;

// One column of the terminal. A blank is a single space, while empty text marks the right half of
// a wide cluster whose text is in the cell to its left.
struct TermCell {
  std::string text = " ";
  Style style;
  bool operator==(const TermCell&) const = default;
};

// play() splits the bytes into escape sequences for control() and plain text for put(). Cursor,
// pen and cells persist between calls, so an incremental update is applied on top of what earlier
// ones left behind.
class FakeTerminal {
 public:
  FakeTerminal(int w, int h) : w_(w), cells_(static_cast<std::size_t>(w * h)) {}

  // Each sequence must be complete within one call. A failed ASSERT leaves only the function it is
  // in, so callers have to check for fatal failures themselves.
  void play(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == '\x1b') {
        ASSERT_LT(i + 1, bytes.size());
        ASSERT_EQ(bytes[i + 1], '[');
        // The final byte selects the operation and the text before it holds the parameters:
        // "\x1b[2;3H" becomes 'H' with "2;3". A sequence with another final byte is not modelled.
        std::size_t end = bytes.find_first_of("HmKJ", i + 2);
        ASSERT_NE(end, std::string_view::npos);
        control(bytes[end], std::string(bytes.substr(i + 2, end - i - 2)));
        i = end + 1;
        continue;
      }
      std::size_t next = bytes.find('\x1b', i);
      if (next == std::string_view::npos) next = bytes.size();
      forEachCluster(bytes.substr(i, next - i), [&](std::string_view c) { put(c); });
      i = next;
    }
  }

  const TermCell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * w_ + x)]; }

 private:
  // A missing number counts as 0, so empty parameters give {0} and "2;3" gives {2, 3}. The loop
  // runs while start <= size so that an empty string still yields one value.
  static std::vector<int> numbers(const std::string& params) {
    std::vector<int> out;
    std::size_t start = 0;
    while (start <= params.size()) {
      std::size_t semi = params.find(';', start);
      if (semi == std::string::npos) semi = params.size();
      out.push_back(semi == start ? 0 : std::stoi(params.substr(start, semi - start)));
      start = semi + 1;
    }
    return out;
  }

  void control(char op, const std::string& params) {
    auto n = numbers(params);
    if (op == 'H') {
      // The sequence counts rows and columns from 1, the cells from 0.
      y_ = n.at(0) - 1;
      x_ = n.at(1) - 1;
    } else if (op == 'K') {
      // Erased cells take the pen's background but none of its other attributes, so erasing with a
      // coloured pen leaves a coloured blank.
      for (int x = x_; x < w_; ++x) cell(x, y_) = TermCell{" ", Style{std::nullopt, pen_.bg}};
    } else if (op == 'J') {
      ASSERT_EQ(n.at(0), 2);
      for (auto& c : cells_) c = TermCell{" ", Style{std::nullopt, pen_.bg}};
    } else {
      // Parameters apply from left to right. For "0;38;2;1;2;3" the 0 resets the pen, then 38 with
      // mode 2 sets the foreground to 1 << 16 | 2 << 8 | 3 = 0x010203.
      for (std::size_t k = 0; k < n.size(); ++k) {
        if (n[k] == 0) pen_ = {};
        if (n[k] == 1) pen_.bold = true;
        if (n[k] == 4) pen_.underline = true;
        if (n[k] == 38 || n[k] == 48) {
          ASSERT_EQ(n.at(k + 1), 2);
          std::uint32_t rgb = static_cast<std::uint32_t>((n.at(k + 2) << 16) | (n.at(k + 3) << 8) | n.at(k + 4));
          (n[k] == 38 ? pen_.fg : pen_.bg) = rgb;
          // Skips the colour's arguments; otherwise a component of 1 or 4 would be taken for bold
          // or underline.
          k += 4;
        }
      }
    }
  }

  TermCell& cell(int x, int y) { return cells_[static_cast<std::size_t>(y * w_ + x)]; }

  // Writing over either half of a wide cluster blanks its other half, as xterm does.
  void breakWide(int x) {
    if (cell(x, y_).text.empty() && x > 0) cell(x - 1, y_) = TermCell{};
    if (clusterWidth(cell(x, y_).text) == 2 && x + 1 < w_) cell(x + 1, y_) = TermCell{};
  }

  void put(std::string_view c) {
    int w = static_cast<int>(clusterWidth(c));
    // The cursor may rest just past the last column, but the model has no line wrapping, so
    // writing there is an error.
    ASSERT_LE(x_ + w, w_) << "written past the edge";
    breakWide(x_);
    // The second column may hold half of a different wide cluster. Both columns are cleared before
    // either is written, since clearing afterwards could blank the new cluster itself.
    if (w == 2) breakWide(x_ + 1);
    cell(x_, y_) = TermCell{std::string(c), pen_};
    if (w == 2) cell(x_ + 1, y_) = TermCell{"", pen_};
    x_ += w;
  }

  int w_;
  std::vector<TermCell> cells_;
  int x_ = 0, y_ = 0;
  Style pen_;
};

// What the frame should look like on a terminal of w × h.
std::vector<TermCell> expected(const Frame& f, int w, int h) {
  std::vector<TermCell> cells(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h && y < static_cast<int>(f.lines.size()); ++y) {
    int x = 0;
    for (const auto& run : f.lines[static_cast<std::size_t>(y)].runs) {
      forEachCluster(run.text, [&](std::string_view c) {
        int cw = static_cast<int>(clusterWidth(c));
        // A cluster that does not fit is left out whole. With w = 6, a wide one at x = 5 is
        // skipped and column 5 stays blank; x still advances to 7, so nothing later in the row is
        // shown.
        if (x + cw <= w) {
          cells[static_cast<std::size_t>(y * w + x)] = TermCell{std::string(c), run.style};
          if (cw == 2) cells[static_cast<std::size_t>(y * w + x + 1)] = TermCell{"", run.style};
        }
        x += cw;
      });
    }
  }
  return cells;
}

void expectShows(const FakeTerminal& t, const Frame& f, int w, int h) {
  auto want = expected(f, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const TermCell& got = t.at(x, y);
      const TermCell& exp = want[static_cast<std::size_t>(y * w + x)];
      // A blank's colour shows only through its background.
      bool same = got.text == exp.text && (got.text == " " ? got.style.bg == exp.style.bg : got.style == exp.style);
      ASSERT_TRUE(same) << "cell " << x << "," << y << ": shows \"" << got.text << "\", frame has \"" << exp.text
                        << "\"";
    }
  }
}

TEST(Screen, AnySequenceOfFramesEndsShowingTheLast) {
  const std::vector<std::string> pieces = {"a", "b", " ", "  ", "界", "é", "xy"};
  const std::vector<Style> styles = {Style{}, Style{0xFF0000}, Style{0x00FF00, 0x000080, true},
                                     Style{std::nullopt, 0x202020}};
  // A fixed seed makes a failing round and step come up again on the next run.
  std::mt19937 rng(7);
  auto pick = [&](auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  for (int round = 0; round < 20; ++round) {
    // Widths run from 6 to 12, while a line can reach 5 runs of 4 columns, so rows that overflow
    // are covered as well as short and empty ones.
    int w = 6 + round % 7, h = 3;
    // Screen and terminal start together and stay paired for all steps, because each draw sends
    // only the difference from the one before.
    Screen screen;
    FakeTerminal term(w, h);
    for (int step = 0; step < 30; ++step) {
      Frame f;
      for (int y = 0; y < h; ++y) {
        Styled line;
        int runs = std::uniform_int_distribution<int>(0, 5)(rng);
        for (int r = 0; r < runs; ++r) line.append(pick(pieces) + pick(pieces), pick(styles));
        f.lines.push_back(line);
      }
      term.play(screen.draw(f, w, h));
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      expectShows(term, f, w, h);
      // The assertions are in called functions, so without this check the loop would carry on
      // after a mismatch.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Screen, SendsOnlyWhatChanged) {
  Screen screen;
  Frame f;
  f.lines = {Styled("hello"), Styled("world")};
  std::string first = screen.draw(f, 10, 2);
  // The reset comes before the erase because erasing uses the pen's current background.
  EXPECT_TRUE(first.starts_with("\x1b[0m\x1b[2J"));
  EXPECT_EQ(screen.draw(f, 10, 2), "") << "an unchanged frame sends nothing";

  f.lines[1] = Styled("wOrld");
  // Only the second letter of the second row differs, hence row 2, column 2, and one character.
  EXPECT_EQ(screen.draw(f, 10, 2), "\x1b[2;2HO");
  f.lines[1] = Styled("wO");
  EXPECT_EQ(screen.draw(f, 10, 2), "\x1b[2;3H\x1b[K") << "a row's blank tail is one erase";
  f.lines[0] = Styled("hello", Style{0x010203});
  // The letters are the same, but a changed style means the cells are sent again. The closing
  // reset leaves a plain pen, which the next draw can rely on.
  EXPECT_EQ(screen.draw(f, 10, 2), "\x1b[1;1H\x1b[0;38;2;1;2;3mhello\x1b[0m");

  // A new size, or a terminal that asked for a repaint, starts again from a cleared screen.
  EXPECT_TRUE(screen.draw(f, 11, 2).starts_with("\x1b[0m\x1b[2J"));
  screen.invalidate();
  EXPECT_TRUE(screen.draw(f, 11, 2).starts_with("\x1b[0m\x1b[2J"));
}

TEST(Screen, PaletteTerminalsGetTheNearestOf256Colours) {
  struct Case {
    std::uint32_t rgb;
    int index;
  } cases[] = {{0x000000, 16}, {0xFFFFFF, 231}, {0xFF0000, 196}, {0x808080, 244}, {0x69DCC5, 80}, {0x263C48, 237}};
  // Pure red is 16 + 36 * 5 = 196 in the colour cube, and 0x808080 is the grey 232 + (128 - 8) /
  // 10 = 244. The last colour is bluish, yet a grey is closer to it than any cube colour.
  for (const auto& c : cases) EXPECT_EQ(paletteIndex(c.rgb), c.index) << std::hex << c.rgb;

  Screen screen(Colours::Palette256);
  Frame f;
  f.lines = {Styled("x", Style{0xFF0000, 0x808080})};
  // The terminal model accepts only direct RGB colours, so the palette form is checked in the
  // bytes themselves.
  EXPECT_NE(screen.draw(f, 4, 1).find("\x1b[0;38;5;196;48;5;244mx"), std::string::npos);
}

}  // namespace
}  // namespace tarvinel::tui
