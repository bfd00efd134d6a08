/*
 * Draws the screen from the record and pairs each page frame with a handler for its mouse events.
 * View picks the resize request, the log, a popup or the plain page. pageFrame writes from top to
 * bottom: title, tabs, the page's own drawing, then the footer from a fixed row. The targets
 * collected while drawing are what pageMouse later searches, so a click is matched against the
 * frame it was made on.
 */
#include "dashboard/view.h"

#include <algorithm>

#include "core/cells.h"
#include "core/format.h"
#include "core/text.h"
#include "dashboard/log_view.h"
#include "dashboard/page_table.h"
#include "dashboard/popup.h"

namespace tarvinel::dashboard {

namespace {

// Changes an ASCII first letter alone, so "library" becomes "Library" and a name starting with
// another byte is left as it is.
std::string capitalised(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Wrapped to the terminal, however narrow, so that none of it is cut off.
Frame resizeRequest(int width) {
  Frame f;
  for (const char* text :
       {"Tarvinel", "", "Resize this terminal to at least 60 columns × 24 rows.", "Your current task will continue."}) {
    auto rows = wrapWords(text, std::max(width, 1));
    // Keeps a blank row for the empty text when wrapping yields no rows.
    if (rows.empty()) rows.emplace_back();
    for (auto& row : rows) f.lines.emplace_back(std::move(row));
  }
  return f;
}

// The first state that applies wins: a download, another task, then a notice, a paused download or
// the server. Each branch writes a line and then a second line, buttons or a blank, so the hint
// below stays in place.
void footer(const Ui& ui, FrameWriter& s) {
  if (ui.downloading) {
    const auto& entry = *ui.downloading;
    std::int64_t total = entry.Bytes();
    // A total below 1 shows as 0% instead of dividing by zero, and more bytes than the entry lists
    // still shows as 100%.
    double f = total < 1 ? 0.0 : std::min(1.0, static_cast<double>(ui.downloadBytes) / static_cast<double>(total));
    // Rounded down: 47% fills 4 of the 10 cells, and the tenth fills only at 100%.
    int filled = static_cast<int>(f * 10);
    std::string bar, rest;
    for (int i = 0; i < 10; ++i) (i < filled ? bar : rest) += i < filled ? "━" : "─";
    Styled text(bar, accentStyle);
    text.append(rest, mutedStyle);
    text.append(strprintf(" %3.0f%%  %.2f / %.2f GiB%s · %s", f * 100,
                          static_cast<double>(ui.downloadBytes) / 1073741824.0,
                          static_cast<double>(total) / 1073741824.0,
                          rateAndTimeLeft(ui.downloadBytes, total, ui.downloadRate), entry.Label()));
    s.line(text);
    s.buttons({{"Pause download", Act::Cancel}, {"Library", Act::Library}});
    return;
  }
  if (ui.busy) {
    std::string label = std::string(operationLabel(ui.operation)) + "…";
    // Until the total is known the label stands without figures, as a zero total would be a
    // divisor.
    if (ui.operation == Operation::Verifying && ui.verifyTotal > 0) {
      label += strprintf(
          " %3.0f%%  %.2f / %.2f GiB", 100.0 * static_cast<double>(ui.verifyDone) / static_cast<double>(ui.verifyTotal),
          static_cast<double>(ui.verifyDone) / 1073741824.0, static_cast<double>(ui.verifyTotal) / 1073741824.0);
    }
    s.line(Styled(label, accentStyle));
    s.line(Styled("You can keep browsing while this finishes.", mutedStyle));
    return;
  }
  std::string message = "Ready";
  // Null also when the catalog does not list the paused name. The message then falls through to
  // the server or "Ready", while the Resume button, which tests the name, still shows.
  const auto* paused = ui.pausedDownload.empty() ? nullptr : ui.catalogEntry(ui.pausedDownload);
  if (!ui.notice.empty()) {
    message = ui.notice;
  } else if (paused) {
    message = strprintf("Paused · %.2f of %.2f GiB on disk · %s", static_cast<double>(ui.pausedBytes) / 1073741824.0,
                        static_cast<double>(paused->Bytes()) / 1073741824.0, paused->Label());
  } else if (ui.status.Running) {
    std::string state = statusText(ui);
    // Lowers ASCII letters for use inside the sentence: "Loading model" gives "Server loading
    // model" and then the endpoint.
    std::transform(state.begin(), state.end(), state.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    message = "Server " + state + " · " + ui.status.Endpoint;
  }
  s.line(Styled(message, ui.noticeError ? errorStyle : mutedStyle));
  if (!ui.completedDownload.empty()) {
    s.buttons({{"Open in Library", Act::ReadyModel, !ui.installed(ui.completedDownload)}, {"Dismiss", Act::Dismiss}});
  } else if (!ui.pausedDownload.empty()) {
    s.buttons({{"Resume download", Act::Resume}, {"Dismiss", Act::Dismiss}});
  } else if (!ui.notice.empty()) {
    s.buttons({{"Dismiss", Act::Dismiss}});
  } else {
    s.blank();
  }
}

}  // namespace

// A start or stop under way outranks the last reading, so a server that still runs while being
// stopped reads "Stopping".
std::string statusText(const Ui& ui) {
  if (ui.operation == Operation::StartingServer) return "Starting";
  if (ui.operation == Operation::StoppingServer) return "Stopping";
  if (!ui.status.Running) return "Stopped";
  return ui.status.Ready ? "Running" : "Loading model";
}

std::string modelName(const Ui& ui, const std::string& name) {
  const auto* m = ui.catalogEntry(name);
  return m ? m->Label() + " · " + m->Description : name;
}

Frame pageFrame(const Ui& ui) {
  FrameWriter s(ui.width, ui.height, ui.focus, std::string(pageName(ui.page)));
  const int W = s.width();
  s.blank();

  Styled title("TARVINEL", titleStyle);
  if (ui.width >= 80) title.append("  /  Local models", mutedStyle);
  Styled chip(ui.previewing ? "UI preview · simulated actions" : statusText(ui), mutedStyle);
  // Pushes the status to the right edge: with W at 80, a 25-cell title and "Running" leave a gap
  // of 80 - 25 - 7 - 4 = 44. At least one space keeps the two apart when there is no room.
  int gap = std::max(1, W - title.width() - chip.width() - 4);
  title.append(std::string(static_cast<std::size_t>(gap), ' ')).append(chip);
  s.line(title);

  Page page = ui.page;
  std::vector<UiButton> tabs;
  for (const auto& p : pageTable()) {
    tabs.push_back({(p.page == page ? ">" : "") + capitalised(p.name), p.act});
  }
  tabs.push_back({"Quit", Act::Quit});
  s.buttons(tabs);

  std::string rule;
  // Appended one at a time because the line character takes several bytes in UTF-8, which the
  // repeating string constructor cannot fill with.
  for (int i = 0; i < W - 4; ++i) rule += "─";
  s.line(Styled(rule, mutedStyle));
  s.line(Styled("You are in " + capitalised(pageName(page)) + " · Click a tab or use ← →", mutedStyle));

  pageEntry(page).draw(ui, s);

  // A long page is cut at this row and a short one padded to it by the loop below, so the footer
  // starts at the same height on each page.
  s.cut(ui.pageBottom());
  while (s.row() < ui.pageBottom()) s.blank();
  footer(ui, s);
  s.line(Styled("↑ ↓ select · Enter opens · ← → tabs · ? keys · Esc exits", mutedStyle));
  s.blank();
  return std::move(s).finish();
}

std::optional<Msg> pageMouse(Page page, const std::vector<HitTarget>& targets, const MouseEvent& event) {
  if (event.button == MouseButton::WheelUp || event.button == MouseButton::WheelDown) {
    // The wheel moves a selection on the two list pages; elsewhere it asks for nothing.
    if (page != Page::Models && page != Page::Library) return std::nullopt;
    return UiActionMsg{{Act::Scroll, event.button == MouseButton::WheelUp ? -3 : 3}, ""};
  }
  if (event.action != MouseAction::Press || event.button != MouseButton::Left) return std::nullopt;
  for (const auto& t : targets) {
    // The right edge is exclusive: a target from 4 to 10 takes columns 4 to 9. The first enabled
    // match wins.
    if (!t.disabled && t.y == event.y && t.x0 <= event.x && event.x < t.x1) {
      return UiActionMsg{t.action.action, t.id()};
    }
  }
  return std::nullopt;
}

ViewRecord View(const Ui& ui) {
  // Checked first, so that no other layout is drawn in too little space; this record has no mouse
  // handler.
  if (ui.width < kMinWidth || ui.height < kMinHeight) return ViewRecord{resizeRequest(ui.width), false, {}};
  // With an input open over the log, popupView draws instead.
  if (ui.popup == Popup::Logs && ui.mode == InputMode::None) return logView(ui);
  Frame frame = pageFrame(ui);
  if (ui.popup != Popup::None || ui.mode != InputMode::None) return popupView(ui, frame);
  // Copied before the frame is moved away. The handler holds these and the page by value, because
  // it can be called after the reference to the record has ended.
  std::vector<HitTarget> targets = frame.targets;
  return ViewRecord{std::move(frame), true, [page = ui.page, targets = std::move(targets)](const MouseEvent& e) {
                      return pageMouse(page, targets, e);
                    }};
}

}  // namespace tarvinel::dashboard
