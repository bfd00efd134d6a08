// Popups: a bordered box in the middle of the screen over a dimmed copy of the frame, holding
// an information box with a menu, or a text input. Its targets are relative to the box.
#include "dashboard/popup.h"

#include <algorithm>

#include "core/cells.h"
#include "core/format.h"
#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/key_map.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

double gibOf(std::int64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// Without an active model the body is empty, and popupKind falls back to a general title.
std::vector<std::string> modelLines(const Ui& ui) {
  auto m = activeModel(ui);
  if (!m) return {};
  std::vector<std::string> out;
  std::int64_t size = m->Bytes();
  out.push_back(m->Family + "  ·  " + m->Description);
  if (size > 0) out.push_back(strprintf("Download size  %.2f GiB", gibOf(size)));
  if (ui.installed(m->Name)) {
    out.push_back("Installed · ready to serve");
  } else {
    out.push_back("Download to  " + (ui.config.ModelsDir.empty() ? ui.defaultModelsDir : ui.config.ModelsDir));
  }
  // As in the catalog rows, unknown memory and sizes of 0 or less are ruled out before the
  // unsigned comparison.
  if (ui.system.MemoryBytes != 0 && size > 0 && static_cast<std::uint64_t>(size) > ui.system.MemoryBytes) {
    out.push_back("Weights exceed this machine's memory.");
  }
  if (size > 0) out.push_back("Serving also needs memory for context and the runtime.");
  if (!m->Repository.empty()) out.push_back("Source  " + m->Repository);
  return out;
}

std::vector<std::string> systemLines(const Ui& ui) {
  const auto& s = ui.system;
  std::vector<std::string> out = {std::string(trimSpace(s.Chip)), s.OS + " " + s.Version + " · " + s.Arch};
  if (s.MemoryBytes != 0)
    out.push_back(strprintf("Memory  %.0f GiB", static_cast<double>(s.MemoryBytes) / 1073741824.0));
  // The issues found on this machine are left out of the preview.
  if (!ui.previewing) out.insert(out.end(), s.Issues.begin(), s.Issues.end());
  return out;
}

// The keys of the page shown, then the ones every page has.
std::vector<std::string> keyLines(const Ui& ui) {
  std::vector<std::string> out;
  for (const auto& binding : keyMap()) {
    // Labels are padded to 16 cells so that the help texts form a column. The column survives only
    // on lines that fit the box, since fitted leaves those alone and rewraps the rest.
    if (holdsOn(binding.scope, ui.page)) out.push_back(padCells(binding.label, 16) + std::string(binding.help));
  }
  return out;
}

// What Stop or Update would do, before it is confirmed.
std::pair<std::string, std::vector<std::string>> confirmation(const Ui& ui) {
  // Start needs confirming when its port is taken. A freePort of 0 means that no other port can be
  // offered, and the text then asks for the other program to be stopped.
  if (ui.confirm == Act::Start) {
    std::vector<std::string> body = {strprintf("Port %d is in use by another program.", ui.takenPort)};
    if (ui.freePort != 0) {
      body.push_back(strprintf("Port %d is free; the endpoint would become", ui.freePort));
      body.push_back(records::endpointFor(ui.freePort));
    } else {
      body.push_back("No port near it is free either. Stop the other program and try again.");
    }
    return {"Port in use", body};
  }
  if (ui.confirm == Act::Stop) {
    // The endpoint in the server's status comes first; the one worked out from the settings is
    // used only when the status has none.
    std::string endpoint = ui.status.Endpoint.empty() ? ui.serverEndpoint() : ui.status.Endpoint;
    return {"Stop the server?",
            {(ui.status.Model.empty() ? "The server" : ui.status.Model) + " stops answering at", endpoint,
             "Requests still running end with it."}};
  }
  // Any confirmation other than Start and Stop ends up here and gets the update text.
  std::string runtime = ui.config.Runtime.empty() ? "not installed" : ui.config.Runtime;
  std::vector<std::string> body;
  if (ui.releaseVersion.empty()) {
    body = {"The release service is asked for the newest version first.", "Runtime   " + runtime,
            "Tarvinel  " + ui.programVersion};
  } else {
    // Only what would change is listed. A runtime equal to the release is left out, while a
    // missing one shows as "not installed" followed by the arrow and the new version.
    if (runtime != ui.releaseVersion) body.push_back("Runtime   " + runtime + " → " + ui.releaseVersion);
    if (ui.programVersion != ui.releaseVersion) {
      body.push_back("Tarvinel  " + ui.programVersion + " → " + ui.releaseVersion + " (replaces this program)");
    }
  }
  body.push_back("A running server keeps the old runtime.");
  return {ui.config.Runtime.empty() ? "Install the runtime?" : "Update Tarvinel?", body};
}

std::vector<std::string> removalLines(const Ui& ui) {
  const auto& r = ui.removal;
  std::vector<std::string> out;
  // A negative index means the model is no longer in the list; path then stays empty and its line
  // is skipped.
  int i = ui.firstModelIndex(r.name);
  std::string path = i >= 0 ? ui.models[static_cast<std::size_t>(i)].Path : "";
  // The size found by the removal check wins, then the list's own measurement. -1 means unknown
  // and drops the size line.
  std::int64_t bytes = r.checked ? r.bytes : i >= 0 ? ui.measuredSize(ui.models[static_cast<std::size_t>(i)]) : -1;
  if (bytes >= 0) out.push_back(strprintf("Size on disk  %.2f GiB", gibOf(bytes)));
  if (!path.empty()) out.push_back("Folder  " + path);
  // The order matters: being served outranks the result of the check, and deletable and refusal
  // are read only once checked is set.
  if (ui.serving(r.name)) {
    out.push_back("It is being served; stop the server before removing it.");
  } else if (!r.checked) {
    out.push_back("Checking whether its files can be deleted…");
  } else if (r.deletable) {
    out.push_back("Remove from library keeps the files on disk.");
  } else {
    out.push_back("Its files stay on disk:");
    out.push_back(r.refusal + ".");
  }
  return out;
}

std::vector<std::string> verifiedLines(const Ui& ui) {
  const auto& v = ui.verified;
  // A note replaces the whole report, file counts included.
  if (!v.note.empty()) return {v.note};
  if (v.bad.empty()) return {strprintf("All %d files match what was downloaded.", v.files)};
  std::vector<std::string> out = {strprintf("%d of %d files failed:", v.bad.size(), v.files)};
  out.insert(out.end(), v.bad.begin(), v.bad.end());
  out.push_back("Pull the model again to repair it.");
  return out;
}

// What the upper part of a popup shows. submit labels the first button of an input and is not read
// for a menu; a Kind built from just a title and a body keeps "Save".
struct Kind {
  std::string title;
  std::vector<std::string> body;
  std::string submit = "Save";
};

// Chooses in two passes: the popup gives a title and body, then an open input mode overwrites
// them. An input therefore shows its own text whatever popup is set beneath it.
Kind popupKind(const Ui& ui) {
  Kind k;
  Popup p = ui.popup;
  if (p == Popup::Model) {
    auto m = activeModel(ui);
    k.title = m ? m->Label() : "Model details";
    k.body = modelLines(ui);
  } else if (p == Popup::Doctor) {
    k.title = "System details";
    k.body = systemLines(ui);
  } else if (p == Popup::Family) {
    k = {"Filter by family", {"Choose a model family to browse."}};
  } else if (p == Popup::Variants) {
    k = {"Choose a format", {"Select the download size for this model."}};
  } else if (p == Popup::Precision) {
    k = {"Filter by format", {"Quantized formats use less memory than BF16 / FP16."}};
  } else if (p == Popup::ServerSelect) {
    k = {"Choose a model to serve", {"Select installed weights, then press Start server."}};
  } else if (p == Popup::Keys) {
    k = {"Keys", keyLines(ui)};
  } else if (p == Popup::Remove) {
    k = {"Remove " + ui.removal.name + "?", removalLines(ui)};
  } else if (p == Popup::Verified) {
    k = {"Verified " + ui.verified.name, verifiedLines(ui)};
  } else if (p == Popup::HubResults || p == Popup::HubModel) {
    // hubLines is given the same width that popupBox wraps to, so its lines can be laid out for
    // the box.
    k = {hubTitle(ui), hubLines(ui, popupTextWidth(ui))};
  } else if (p == Popup::Confirm) {
    auto [title, body] = confirmation(ui);
    k = {title, body};
  } else {
    k.title = "Model details";
  }
  // This must follow the chain above, or the popup's text would replace the input's.
  if (ui.mode == InputMode::Search) {
    k = {"Search models", {"Search by model, size or family. Example: Qwen3 8B"}, "Search"};
  } else if (ui.mode == InputMode::Hub) {
    k = {"Search Hugging Face",
         {"Safetensors models by name. Example: Qwen3 8B", "Tarvinel checks each result before any download."},
         "Search"};
  } else if (ui.mode == InputMode::Add) {
    k = {"Add an existing model",
         {"Enter the folder containing model weights and config.", "The files stay in their current location."},
         "Add model"};
  } else if (ui.mode == InputMode::Directory) {
    k = {"Change download folder",
         {"Used for new downloads. Existing models stay in place.",
          "Enter an absolute path or a path starting with ~/ ."},
         "Save"};
  }
  return k;
}

// The input field's value: the cursor shown as "▏" while the field has the focus, the start cut
// behind "…" so that the cursor stays in view, the end cut to the field.
std::string fieldValue(const Ui& ui, int D) {
  std::vector<std::string> chars;
  // The input is split into characters because ui.cursor counts those, not bytes; cutting at a
  // byte offset could break a multibyte character.
  for (std::size_t i = 0; i < ui.input.size();) {
    std::size_t n = runeLength(ui.input, i);
    chars.push_back(ui.input.substr(i, n));
    i += n;
  }
  // A cursor beyond either end is pulled back to it.
  int c = std::max(std::min(static_cast<int>(chars.size()), ui.cursor), 0);
  std::string before, after;
  for (int i = 0; i < static_cast<int>(chars.size()); ++i)
    (i < c ? before : after) += chars[static_cast<std::size_t>(i)];
  std::string value = ui.inputFocus == 0 ? before + "▏" + after : before + after;
  // With D = 68 the limit is 57 cells: 60 cells before the cursor give an excess of 3, so at least
  // 3 cells are cut from the start.
  int excess = static_cast<int>(cellWidth(displayText(before))) - (D - 11);
  if (excess > 0) {
    std::string shown = displayText(value);
    std::size_t cut = 0;
    int dropped = 0;
    // Whole clusters are dropped, so a wide one may take a cell more than needed: an excess of 1
    // before a two-cell character drops 2.
    while (cut < shown.size() && dropped < excess) {
      std::size_t n = internal::clusterLength(shown, cut);
      dropped += static_cast<int>(clusterWidth(std::string_view(shown).substr(cut, n)));
      cut += n;
    }
    value = "…" + shown.substr(cut);
  }
  std::string shown = displayText(value);
  // One cell is kept for the "…": with D = 68, a value over 60 cells is cut to 59 and the mark
  // makes 60.
  if (static_cast<int>(cellWidth(shown)) > D - 8) {
    shown = std::string(truncateCells(shown, static_cast<std::size_t>(std::max(D - 9, 0)))) + "…";
  }
  return shown;
}

}  // namespace

// Breaks only at spaces, so a word wider than width stays whole on a line of its own. Text that is
// empty or all spaces gives no lines. With width 6, "ab  cd ef" becomes "ab  cd" (2 + 2 + 2 cells)
// and "ef".
std::vector<std::string> wrapWords(std::string_view text, int width) {
  std::vector<std::string> out;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find_first_not_of(' ', i);
    if (start == std::string_view::npos) break;
    // For the last word find returns npos, which min turns into the end of the text.
    std::size_t end = std::min(text.find(' ', start), text.size());
    std::string_view gap = text.substr(i, start - i);  // the spacing the text has, kept within a line
    std::string_view word = text.substr(start, end - start);
    if (!line.empty() && static_cast<int>(cellWidth(line) + cellWidth(gap) + cellWidth(word)) > width) {
      out.push_back(std::move(line));
      // A moved-from string has no guaranteed content, so it is cleared before reuse.
      line.clear();
    }
    // The gap is dropped at the start of a line, so neither the text's leading spaces nor those at
    // a break indent anything.
    if (!line.empty()) line += gap;
    line += word;
    i = end;
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// Tabs as four spaces, escape sequences (CSI, OSC and the other strings) gone.
std::string withoutEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\t') {
      out += "    ";
      continue;
    }
    if (ch != '\x1b') {
      out += ch;
      continue;
    }
    // An escape character at the very end has nothing after it and is dropped.
    if (i + 1 >= text.size()) break;
    char kind = text[++i];
    if (kind == '[') {  // CSI: parameters, then a final byte in @ … ~
      // The loop stops on the final byte and the outer ++i steps over it: in ESC [ 3 1 m the scan
      // ends at "m" and copying resumes after it. A sequence that never ends takes the rest of the
      // text with it.
      while (++i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) {}
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {  // strings end in BEL or ESC \.
      // For the two-byte ending, i moves on to the backslash so that it is not copied as text. A
      // kind handled by neither branch loses just the escape and that one byte.
      while (++i < text.size()) {
        if (text[i] == '\a') break;
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
          ++i;
          break;
        }
      }
    }
  }
  return out;
}

namespace {

// The body made plain, a line wider than the box wrapped at its spaces (one that fits keeps its
// own spacing, which lines up columns).
std::vector<std::string> fitted(const std::vector<std::string>& body, int width) {
  std::vector<std::string> out;
  for (const auto& line : body) {
    // Escapes go first, so that the width is measured on the text that will be shown.
    std::string plain = withoutEscapes(line);
    if (static_cast<int>(cellWidth(plain)) <= width) {
      out.push_back(std::move(plain));
      continue;
    }
    for (auto& part : wrapWords(plain, width)) out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

// The box is at most 68 cells wide and leaves 8 cells of the screen free; the 4 taken off are a
// border and a space on each side. A screen of 80 gives 64, one of 60 gives 48.
int popupTextWidth(const Ui& ui) { return std::min(ui.width - 8, 68) - 4; }

PopupBox popupBox(const Ui& ui) {
  PopupBox box;
  const int C = popupTextWidth(ui);
  const int D = C + 4;
  // The most body lines shown: 9 on a screen of 24 rows, and at least 1 on a very low one.
  const int B = std::max(ui.height - 15, 1);
  box.width = D;
  auto add = [&](const Styled& text) { box.lines.push_back(pad(text, C)); };
  // Must be called just before the add that writes its line: the row is the count of lines so far,
  // plus 1 for the top border.
  auto target = [&](Act action, int index, bool disabled) {
    box.targets.push_back(
        {2, D - 1, static_cast<int>(box.lines.size()) + 1, UiActionMsg{{action, index}, ""}, disabled});
  };

  Kind kind = popupKind(ui);
  // Wrapped before the lines are counted, so that B limits rows on the screen and not entries of
  // the body.
  kind.body = fitted(kind.body, C);
  add(Styled(kind.title, titleStyle));
  add(Styled());
  std::size_t first =
      kind.body.size() > static_cast<std::size_t>(B) ? kind.body.size() - static_cast<std::size_t>(B) : 0;
  for (std::size_t i = first; i < kind.body.size(); ++i) add(Styled(kind.body[i], mutedStyle));
  if (first < kind.body.size()) add(Styled());

  if (ui.mode != InputMode::None) {
    // While busy, the three buttons are disabled unless this mode allows typing meanwhile; the
    // field itself can still be clicked.
    bool locked = ui.busy && !typedWhileBusy(ui.mode);
    target(Act::InputFocus, 0, false);
    add(Styled("> " + fieldValue(ui, D), ui.inputFocus == 0 ? selectedStyle : mutedStyle));
    add(Styled());
    // wrapWords gives no lines for an empty error, so a blank one holds its place and the buttons
    // stay put when a short error appears.
    if (ui.fieldError.empty()) add(Styled());
    for (const auto& line : wrapWords(ui.fieldError, C)) add(Styled(line, errorStyle));
    const std::pair<std::string, Act> buttons[] = {
        {kind.submit, Act::InputSave}, {"Clear field", Act::InputClear}, {"Cancel", Act::InputCancel}};
    for (int b = 0; b < 3; ++b) {
      target(buttons[b].second, 0, locked);
      // Focus 0 is the field, so the buttons take 1 to 3.
      bool focused = ui.inputFocus == b + 1;
      add(focused ? Styled("› " + buttons[b].first, selectedStyle) : Styled("  " + buttons[b].first));
    }
  } else {
    auto options = menuOptions(ui);
    const int n = static_cast<int>(box.lines.size());
    const int total = static_cast<int>(options.size());
    // What the lines so far leave for options, and at least 2: a screen of 24 rows with 5 lines
    // used gives 13.
    const int I = std::max(ui.height - n - 6, 2);
    // The list scrolls only once the selection passes the last visible place. With 13 places,
    // selection 15 gives s = 3 and shows options 3 to 15, the selected one at the bottom.
    const int s = std::max(ui.popupSelected - I + 1, 0);
    for (int j = s; j < s + I && j < total; ++j) {
      target(Act::PopupSelect, j, false);
      const auto& o = options[static_cast<std::size_t>(j)];
      add(j == ui.popupSelected ? Styled("› " + o.label, selectedStyle) : Styled("  " + o.label));
    }
    // People count from 1, so the same window of 20 options reads "4–16 of 20".
    if (total > I)
      add(Styled(strprintf("%d–%d of %d · Scroll for more", s + 1, std::min(s + I, total), total), mutedStyle));
  }
  add(Styled());
  add(Styled((ui.mode == InputMode::None) ? "Click or ↑↓ + Enter · Esc exits TUI"
                                          : "Type to edit · Tab selects · Esc exits TUI",
             mutedStyle));
  return box;
}

// Turns a mouse event into the popup's action, or nothing. The wheel moves the menu selection
// wherever the pointer is, and does nothing while an input is open. Other than that, only a left
// press counts.
std::optional<Msg> popupMouse(bool inputOpen, const std::vector<HitTarget>& targets, int bx, int by,
                              const MouseEvent& event) {
  if (event.button == MouseButton::WheelUp || event.button == MouseButton::WheelDown) {
    if (inputOpen) return std::nullopt;
    return UiActionMsg{{Act::PopupMove, event.button == MouseButton::WheelUp ? -1 : 1}, ""};
  }
  if (event.action != MouseAction::Press || event.button != MouseButton::Left) return std::nullopt;
  for (const auto& t : targets) {
    // Targets are relative to the box, so its corner is added. x1 is exclusive: with bx = 6, a
    // target from 2 to 67 takes screen columns 8 to 72.
    if (!t.disabled && by + t.y == event.y && bx + t.x0 <= event.x && event.x < bx + t.x1) return t.action;
  }
  return std::nullopt;
}

ViewRecord popupView(const Ui& ui, const Frame& frame) {
  PopupBox box = popupBox(ui);
  const int D = box.width;
  // The 2 are the top and bottom borders.
  const int bh = static_cast<int>(box.lines.size()) + 2;
  // Centred, but never starting off the screen: a 68-cell box on 80 columns starts at column 6.
  const int bx = std::max((ui.width - D) / 2, 0);
  const int by = std::max((ui.height - bh) / 2, 0);
  const Style border{kBorder};
  std::string rule;
  for (int i = 0; i < D - 2; ++i) rule += "─";

  std::vector<Styled> rows;
  rows.push_back(Styled("╭" + rule + "╮", border));
  for (const auto& line : box.lines) {
    Styled row("│ ", border);
    row.append(line).append(" │", border);
    rows.push_back(std::move(row));
  }
  rows.push_back(Styled("╰" + rule + "╯", border));

  Frame out;
  const Style dimmed{kDimmed};
  for (std::size_t y = 0; y < frame.lines.size(); ++y) {
    // The page's own colours are dropped, so everything around the box gets the one dimmed style.
    std::string plain = frame.lines[y].plain();
    int r = static_cast<int>(y) - by;
    if (r < 0 || r >= bh) {
      out.lines.push_back(Styled(plain, dimmed));
      continue;
    }
    int lineWidth = static_cast<int>(cellWidth(plain));
    // A row crossed by the box is put together from three pieces: the page left of it, the box's
    // row, and the page from bx + D on. The cuts are in cells, since byte offsets would shift with
    // wide or multibyte characters.
    Styled composed(cellSlice(plain, 0, bx), dimmed);
    composed.append(rows[static_cast<std::size_t>(r)]);
    composed.append(cellSlice(plain, bx + D, lineWidth), dimmed);
    out.lines.push_back(std::move(composed));
  }
  bool inputOpen = ui.mode != InputMode::None;
  // The handler takes copies of the targets and the corner, so it needs neither ui nor box later
  // and judges a click by the layout that was drawn with it.
  return ViewRecord{std::move(out), true, [inputOpen, targets = box.targets, bx, by](const MouseEvent& e) {
                      return popupMouse(inputOpen, targets, bx, by, e);
                    }};
}

}  // namespace tarvinel::dashboard
