// A frame is data: lines of styled runs, each line exactly the frame's width in cells, and the
// hit targets recorded while drawing. The terminal loop paints it; tests read it. Widths are
// counted in terminal cells by grapheme cluster (core/cells.h), the same measure everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/ui.h"

namespace tarvinel::dashboard {

struct Style {
  std::optional<std::uint32_t> fg;  // 0xRRGGBB
  std::optional<std::uint32_t> bg;
  bool bold = false;
  bool underline = false;
  bool operator==(const Style&) const = default;

  Style withBold() const;
  Style withUnderline() const;
  Style withFg(std::uint32_t colour) const;
};

inline constexpr std::uint32_t kAccent = 0x69DCC5;
inline constexpr std::uint32_t kMuted = 0x929CAC;
inline constexpr std::uint32_t kTitle = 0xE7ECF4;
inline constexpr std::uint32_t kSelectedBg = 0x263C48;
inline constexpr std::uint32_t kSelectedFg = 0xD8FFF5;
inline constexpr std::uint32_t kOk = 0x86D993;
inline constexpr std::uint32_t kError = 0xFF9B95;
inline constexpr std::uint32_t kBorder = 0x69DCC5;
inline constexpr std::uint32_t kDimmed = 0x4B5563;

inline const Style kPlain{};
inline const Style accentStyle{kAccent};
inline const Style mutedStyle{kMuted};
inline const Style titleStyle{kTitle, std::nullopt, true};
inline const Style selectedStyle{kSelectedFg, kSelectedBg};
inline const Style okStyle{kOk};
inline const Style errorStyle{kError};

struct Run {
  Style style;
  std::string text;
  bool operator==(const Run&) const = default;
};

// Styled text: runs in order. Text put into a run never holds control characters or invalid
// UTF-8 (they are shown as U+FFFD), so nothing drawn can move the cursor or switch a mode.
struct Styled {
  std::vector<Run> runs;

  Styled() = default;
  Styled(std::string_view text, const Style& style = kPlain);  // NOLINT: plain text converts
  Styled(const char* text, const Style& style = kPlain) : Styled(std::string_view(text), style) {}
  Styled(const std::string& text, const Style& style = kPlain) : Styled(std::string_view(text), style) {}
  Styled& append(std::string_view text, const Style& style = kPlain);
  Styled& append(const char* text, const Style& style = kPlain) { return append(std::string_view(text), style); }
  Styled& append(const std::string& text, const Style& style = kPlain) { return append(std::string_view(text), style); }
  Styled& append(const Styled& other);
  // The same text with every run in this style.
  Styled restyled(const Style& style) const;
  std::string plain() const;
  int width() const;
};

struct HitTarget {
  int x0 = 0;
  int x1 = 0;
  int y = 0;
  UiActionMsg action;
  bool disabled = false;
  // "action:index:y:x0", the identifier the focus holds.
  std::string id() const;
  bool operator==(const HitTarget&) const = default;
};

struct Frame {
  std::vector<Styled> lines;
  std::vector<HitTarget> targets;
  std::string text() const;  // the plain lines joined with "\n"
};

// What View hands to the terminal loop: the frame, whether the mouse is reported, and the
// handler that turns a mouse event on this frame into a message.
struct ViewRecord {
  Frame frame;
  bool mouse = false;
  std::function<std::optional<Msg>(const MouseEvent&)> onMouse;
};

// Exactly n cells: truncated with "…" counted inside the n cells when anything is cut, then
// padded with spaces.
Styled pad(const Styled& text, int n);
// Text made safe to draw: control characters and invalid bytes become U+FFFD.
std::string displayText(std::string_view text);
std::string countLabel(int n, std::string_view noun);
// The cells from .. to - 1 of a plain text; a wide character cut in half becomes spaces.
std::string cellSlice(std::string_view text, int from, int to);

struct UiButton {
  std::string label;
  Action action;
  bool disabled = false;
};

// The frame builder, fresh for every frame.
class FrameWriter {
 public:
  FrameWriter(int width, int height, std::string focus, std::string page);

  int width() const { return width_; }
  int height() const { return height_; }
  int row() const { return static_cast<int>(lines_.size()); }
  const std::string& focus() const { return focus_; }

  void line(const Styled& text);
  void blank();
  void buttons(const std::vector<UiButton>& list);
  void modelRow(std::string_view name, std::string_view format, std::string_view size, std::string_view state,
                int index, Act action, bool selected, bool installed = false);
  void target(const HitTarget& t) { targets_.push_back(t); }
  void dropLastTarget() { targets_.pop_back(); }
  // Keeps the first n lines and the targets on them.
  void cut(int n);

  Frame finish() &&;

 private:
  int width_;
  int height_;
  std::string focus_;
  std::string page_;
  std::vector<Styled> lines_;
  std::vector<HitTarget> targets_;
};

}  // namespace tarvinel::dashboard
