/*
 * Draws the server log and keeps its scroll position. The rows are cleaned and wrapped anew from
 * the log text on each call, and scrolling and drawing both derive the last possible top row from
 * them, so they agree on where the end is. While logFollow is set that end is used and logTop is
 * ignored.
 */
#include "dashboard/log_view.h"

#include <algorithm>

#include "core/cells.h"
#include "core/format.h"
#include "core/text.h"
#include "dashboard/popup.h"

namespace tarvinel::dashboard {

namespace {

std::vector<std::string> previewLog(const Ui& ui) {
  if (!ui.status.Running) return {"No server is running."};
  return {"Server ready on localhost:8011", "Waiting for requests"};
}

// The loop body runs at least once, so an empty line still takes up one row.
void wrapInto(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  std::string shown = displayText(line);
  std::string_view rest = shown;
  do {
    std::string_view head = truncateCells(rest, width);
    // A cluster wider than the view, such as a two-cell character at width 1, leaves the head
    // empty. It is taken whole, or the loop would not advance.
    if (head.empty() && !rest.empty()) head = rest.substr(0, internal::clusterLength(rest, 0));
    out.emplace_back(head);
    rest.remove_prefix(head.size());
  } while (!rest.empty());
}

std::optional<Msg> logMouse(const std::vector<HitTarget>& targets, const MouseEvent& e) {
  if (e.button == MouseButton::WheelUp || e.button == MouseButton::WheelDown) {
    return UiActionMsg{{Act::LogScroll, e.button == MouseButton::WheelUp ? -3 : 3}, ""};
  }
  if (e.action != MouseAction::Press || e.button != MouseButton::Left) return std::nullopt;
  for (const auto& t : targets) {
    if (t.y == e.y && t.x0 <= e.x && e.x < t.x1) return UiActionMsg{t.action.action, ""};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> logRows(const Ui& ui) {
  std::vector<std::string> lines;
  if (ui.previewing) {
    lines = previewLog(ui);
  } else {
    std::string text = withoutEscapes(ui.logText);
    // One closing newline is dropped so that it doesn't add an empty row: "a\nb\n" gives two
    // lines.
    if (text.ends_with('\n')) text.pop_back();
    lines = split(text, '\n');
  }
  std::vector<std::string> rows;
  const auto width = static_cast<std::size_t>(std::max(ui.width - 4, 1));
  for (const auto& line : lines) wrapInto(line, width, rows);
  return rows;
}

int logHeight(const Ui& ui) { return std::max(ui.height - 4, 1); }

void scrollLog(Ui& ui, int delta) {
  // With 100 rows and 20 shown, last is 80. Scrolling up by 1 while following starts from 80,
  // gives 79 and stops following; scrolling down again reaches 80 and resumes.
  int last = std::max(static_cast<int>(logRows(ui).size()) - logHeight(ui), 0);
  int from = ui.logFollow ? last : std::clamp(ui.logTop, 0, last);
  ui.logTop = std::clamp(from + delta, 0, last);
  ui.logFollow = ui.logTop == last;
}

ViewRecord logView(const Ui& ui) {
  auto rows = logRows(ui);
  const int shown = logHeight(ui);
  const int total = static_cast<int>(rows.size());
  const int last = std::max(total - shown, 0);
  // Clamped again here, since the log or the terminal size may have changed after the last scroll.
  const int top = ui.logFollow ? last : std::clamp(ui.logTop, 0, last);
  FrameWriter s(ui.width, ui.height, "", "logs");
  Styled title("Server logs", titleStyle);
  title.append(ui.logFollow ? "  following new lines"
                            : strprintf("  lines %d–%d of %d", top + 1, std::min(top + shown, total), total),
               mutedStyle);
  s.line(title);
  for (int i = 0; i < shown; ++i) {
    int r = top + i;
    if (r < total) {
      s.line(Styled(rows[static_cast<std::size_t>(r)]));
    } else {
      // Blank rows fill up a short log, so the button keeps its place.
      s.blank();
    }
  }
  s.buttons({{"Close", {Act::PopupSelect, 0}}});
  s.line(Styled("↑ ↓ PgUp PgDn Home End scroll · Enter closes · Esc exits", mutedStyle));
  s.blank();
  Frame frame = std::move(s).finish();
  frame.lines.resize(static_cast<std::size_t>(ui.height));
  // Copied before the frame is moved away; the mouse callback then owns its targets.
  std::vector<HitTarget> targets = frame.targets;
  return ViewRecord{std::move(frame), true, [targets](const MouseEvent& e) { return logMouse(targets, e); }};
}

}  // namespace tarvinel::dashboard
