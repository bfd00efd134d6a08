/*
 * Builds a screen as data: text is cleaned on its way into styled runs, lines are brought to the
 * frame's width, and clickable areas are recorded beside them. The current row is the number of
 * lines written so far, so a control's target has to be recorded before its line is added. Cutting
 * trims lines and targets together, and finishing moves both out of the writer. Positions and
 * widths are counted in terminal cells, not bytes.
 */
#include "dashboard/frame.h"

#include <utf8proc.h>

#include <algorithm>

#include "core/cells.h"
#include "core/format.h"
#include "core/text.h"

namespace tarvinel::dashboard {

Style Style::withBold() const {
  Style s = *this;
  s.bold = true;
  return s;
}

Style Style::withUnderline() const {
  Style s = *this;
  s.underline = true;
  return s;
}

Style Style::withFg(std::uint32_t colour) const {
  Style s = *this;
  s.fg = colour;
  return s;
}

std::string displayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An invalid sequence gives up one byte and decoding resumes at the next, so "a\xFFb" becomes
    // a, U+FFFD, b. A control character is skipped whole. Either way i moves on, which the loop
    // needs to end.
    if (n <= 0 || isControlCharacter(static_cast<char32_t>(cp))) {
      out += "\xEF\xBF\xBD";
      i += n <= 0 ? 1 : static_cast<std::size_t>(n);
      continue;
    }
    out.append(text.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

Styled::Styled(std::string_view text, const Style& style) { append(text, style); }

Styled& Styled::append(std::string_view text, const Style& style) {
  if (text.empty()) return *this;
  std::string safe = displayText(text);
  // Neighbouring runs of equal style are joined, so equal text in equal style compares equal
  // however it was pieced together.
  if (!runs.empty() && runs.back().style == style) {
    runs.back().text += safe;
  } else {
    runs.push_back({style, std::move(safe)});
  }
  return *this;
}

Styled& Styled::append(const Styled& other) {
  // These runs were cleaned when they were made, so their text is taken as it is.
  for (const auto& r : other.runs) {
    if (!runs.empty() && runs.back().style == r.style) {
      runs.back().text += r.text;
    } else {
      runs.push_back(r);
    }
  }
  return *this;
}

Styled Styled::restyled(const Style& style) const {
  Styled out;
  for (const auto& r : runs) out.append(r.text, style);
  return out;
}

std::string Styled::plain() const {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

int Styled::width() const {
  std::size_t w = 0;
  for (const auto& r : runs) w += cellWidth(r.text);
  return static_cast<int>(w);
}

// "abcdef" in 4 cells becomes "abc…". "日本語" in 4 cells has room for 3, keeps 日 (2 cells), adds the
// ellipsis and ends with one space.
Styled pad(const Styled& text, int n) {
  if (n < 1) return {};
  int width = text.width();
  Styled out;
  if (width <= n) {
    out = text;
  } else {
    // Keep whole clusters in n - 1 cells, then the ellipsis in the style of the run it cut.
    std::size_t room = static_cast<std::size_t>(n - 1);
    for (const auto& r : text.runs) {
      std::size_t w = cellWidth(r.text);
      if (w <= room) {
        out.runs.push_back(r);
        room -= w;
        continue;
      }
      out.append(std::string(truncateCells(r.text, room)) + "…", r.style);
      break;
    }
    width = out.width();
  }
  // The filling has the plain style, so a background that should span the line must be applied
  // after padding.
  if (width < n) out.append(std::string(static_cast<std::size_t>(n - width), ' '));
  return out;
}

std::string countLabel(int n, std::string_view noun) {
  if (n == 1) return "1 " + std::string(noun);
  return std::to_string(n) + " " + std::string(noun) + "s";
}

// Cells 1 to 2 of "日本" (from 1, to 3) are the right half of one character and the left half of the
// next, so the result is two spaces.
std::string cellSlice(std::string_view text, int from, int to) {
  std::string out;
  int x = 0;
  forEachCluster(text, [&](std::string_view cluster) {
    int w = static_cast<int>(clusterWidth(cluster));
    int end = x + w;
    if (x >= from && end <= to) {
      out.append(cluster);
    } else {
      for (int c = std::max(x, from); c < std::min(end, to); ++c) out.push_back(' ');
    }
    x = end;
  });
  // Text that ends inside the range is filled up to its end; text that ends before from adds
  // nothing.
  for (; x < to && x >= from; ++x) out.push_back(' ');
  return out;
}

// The position is part of the id, so a focused control that moves no longer matches the stored
// focus.
std::string HitTarget::id() const {
  return strprintf("%s:%d:%d:%d", std::string(actionName(action.action.act)), action.action.index, y, x0);
}

std::string Frame::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i].plain();
  }
  return out;
}

FrameWriter::FrameWriter(int width, int height, std::string focus, std::string page)
    : width_(std::max(width, kMinWidth)),
      height_(std::max(height, kMinHeight)),
      focus_(std::move(focus)),
      page_(std::move(page)) {}

void FrameWriter::line(const Styled& text) {
  // Two cells of margin on each side and width_ - 4 of text make exactly width_.
  Styled out("  ");
  out.append(pad(text, width_ - 4));
  out.append("  ");
  lines_.push_back(std::move(out));
}

void FrameWriter::blank() { line(Styled()); }

void FrameWriter::buttons(const std::vector<UiButton>& list) {
  Styled out;
  int x = 2;
  for (const auto& b : list) {
    std::string label = displayText(b.label);
    std::string text = "[ " + label + " ]";
    int w = static_cast<int>(cellWidth(text));
    // The first button that would reach the right margin ends the row, and the ones after it are
    // dropped as well.
    if (width_ - 2 < x + w) break;
    HitTarget t{x, x + w, row(), UiActionMsg{b.action, ""}, b.disabled};
    targets_.push_back(t);
    Style style = actionName(b.action.act) == page_ ? selectedStyle.withBold() : accentStyle;
    if (b.disabled) style = mutedStyle;
    if (!b.disabled && t.id() == focus_) {
      // As wide as the unfocused form ("[ Save ]" and "[› Save]" are both 8 cells), so the target
      // recorded above still fits and later buttons do not shift.
      text = "[› " + label + "]";
      style = selectedStyle.withBold().withUnderline();
    }
    out.append(text, style);
    out.append(" ");
    x += w + 1;
  }
  // Works because no button style equals the plain one; otherwise the space would have joined the
  // label's run and the label would go with it.
  if (!out.runs.empty()) out.runs.pop_back();  // the space after the last button
  line(out);
}

void FrameWriter::modelRow(std::string_view name, std::string_view format, std::string_view size,
                           std::string_view state, int index, Act action, bool selected, bool installed) {
  // The size column holds sizes up to "999.99 GiB".
  Styled text = pad(Styled(name), std::max(width_ - 36, 12));
  // With the name at width_ - 36, the spaces, format and size take 20 cells, which leaves the
  // state 12.
  text.append(" ").append(pad(Styled(format), 7)).append(" ").append(pad(Styled(size), 10)).append(" ").append(state);
  text = pad(text, width_ - 4);
  if (selected) {
    text = text.restyled(installed ? selectedStyle.withFg(kOk) : selectedStyle);
  } else if (installed) {
    text = text.restyled(okStyle);
  }
  targets_.push_back({2, width_ - 2, row(), UiActionMsg{{action, index}, ""}, false});
  line(text);
}

void FrameWriter::cut(int n) {
  if (row() > n) lines_.resize(static_cast<std::size_t>(n));
  std::erase_if(targets_, [n](const HitTarget& t) { return t.y >= n; });
}

Frame FrameWriter::finish() && { return Frame{std::move(lines_), std::move(targets_)}; }

}  // namespace tarvinel::dashboard
