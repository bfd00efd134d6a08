// Keys, paste and actions. Three layers take keys, the first open one wins: a text input, a
// popup, the page. Clicks, focused Enter and wheel turns arrive as actions (UiActionMsg) found
// through the targets of the frame as drawn.
#include <algorithm>

#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/key_map.h"
#include "dashboard/log_view.h"
#include "dashboard/page_table.h"
#include "dashboard/update_internal.h"
#include "dashboard/view.h"

namespace tarvinel::dashboard {

namespace {

// In lists and menus, never in text inputs: j k as ↓ ↑, g G as Home End.
std::string listKey(const std::string& k) {
  if (k == "j") return "down";
  if (k == "k") return "up";
  if (k == "g") return "home";
  if (k == "G") return "end";
  return k;
}

// The options are rebuilt from the current state for this key, so the index is checked against the
// list as it now stands. Keys other than the moves and Enter leave the popup open; only the clamp
// may have changed the selection.
Step popupKey(Ui ui, const std::string& key) {
  std::string k = listKey(key);
  auto options = menuOptions(ui);
  if (options.empty()) return {std::move(ui), Cmd::none()};
  int n = static_cast<int>(options.size());
  // An index kept from a longer list is pulled back before use: with 3 options left, 5 becomes 2.
  // The empty list has to be turned away first, since n - 1 would be -1 and std::clamp needs its
  // bounds in order.
  ui.popupSelected = std::clamp(ui.popupSelected, 0, n - 1);
  if (k == "up" || k == "shift+tab") {
    // Adding n keeps the operand from going negative: from row 0 of 4, (0 + 3) % 4 gives 3, the
    // last row.
    ui.popupSelected = (ui.popupSelected + n - 1) % n;
  } else if (k == "down" || k == "tab") {
    ui.popupSelected = (ui.popupSelected + 1) % n;
  } else if (k == "home" || k == "end") {
    ui.popupSelected = k == "home" ? 0 : n - 1;
  } else if (k == "enter") {
    const Action chosen = options[static_cast<std::size_t>(ui.popupSelected)].action;
    return performMenu(std::move(ui), chosen);
  }
  return {std::move(ui), Cmd::none()};
}

// The log viewer: the list keys scroll it, Enter closes it.
Step logKey(Ui ui, const std::string& key) {
  std::string k = listKey(key);
  if (k == "enter") return performMenu(std::move(ui), Act::Close);
  int rows = logHeight(ui);
  // Home and End ask for 2^30 rows and leave it to scrollLog to clamp them to the log; that size
  // still leaves room in an int for the current top to be added. 0 stands for a key the viewer has
  // no use for.
  int step = k == "up"       ? -1
             : k == "down"   ? 1
             : k == "pgup"   ? -rows
             : k == "pgdown" ? rows
             : k == "home"   ? -(1 << 30)
             : k == "end"    ? (1 << 30)
                             : 0;
  if (step != 0) scrollLog(ui, step);
  return {std::move(ui), Cmd::none()};
}

// A focused target goes first, looked up in a frame built from the current state. If it is gone or
// disabled, Enter falls through to the row under the cursor: a family row is folded or unfolded, a
// model opens its menu.
Step enterOnPage(Ui ui) {
  if (!ui.focus.empty()) {
    for (const auto& t : pageFrame(ui).targets) {
      if (t.disabled || t.id() != ui.focus) continue;
      Act act = t.action.action.act;
      // Enter on the endpoint copies it, though the target's own action, the one a click sends,
      // selects it.
      if (act == Act::SelectEndpoint) return performMenu(std::move(ui), Act::CopyEndpoint);
      if (act == Act::CatalogRow || act == Act::InstalledRow) {
        ui.openPopup(Popup::Model);
        return {std::move(ui), Cmd::none()};
      }
      return handleAction(std::move(ui), UiActionMsg{t.action.action, t.id()});
    }
  }
  Page page = ui.page;
  if (page == Page::Models) {
    auto tree = catalogTree(ui);
    int c = catalogCursor(ui);
    // A negative modelIndex marks a tree row that is no model. The cursor is checked against both
    // ends before it indexes the tree.
    if (c >= 0 && c < static_cast<int>(tree.size()) && tree[static_cast<std::size_t>(c)].modelIndex < 0) {
      toggleFamily(ui, c);
      return {std::move(ui), Cmd::none()};
    }
  }
  if ((page == Page::Models || page == Page::Library) && activeModel(ui)) ui.openPopup(Popup::Model);
  return {std::move(ui), Cmd::none()};
}

Step pageKey(Ui ui, const std::string& key) {
  auto action = keyAction(ui.page, key);
  if (!action) return {std::move(ui), Cmd::none()};
  return runKey(std::move(ui), *action);
}

}  // namespace

// The value is the direction the key map wrote, not the key pressed: "j" arrives here as "down",
// so the letters need no case of their own.
Step keyMove(Ui ui, const Action& a) {
  const std::string& k = a.value;
  if (ui.page == Page::Models || ui.page == Page::Library) {
    int rows = ui.listHeight();
    // Whatever is none of the five named directions counts as "end". The big steps rely on
    // clamping: from row 12 of 40, End gives 100012, cut to 39.
    int step = k == "up"       ? -1
               : k == "down"   ? 1
               : k == "pgup"   ? -rows
               : k == "pgdown" ? rows
               : k == "home"   ? -100000
                               : 100000;
    moveSelection(ui, step);
  } else {
    movePageFocus(ui, k);
  }
  return {std::move(ui), Cmd::none()};
}

Step keyPage(Ui ui, const Action& a) {
  ui.navigate(neighbourPage(ui.page, a.act == Act::PageLeft ? -1 : 1));
  return {std::move(ui), Cmd::none()};
}

Step keyFocus(Ui ui, const Action& a) {
  cycleFocus(ui, a.act == Act::FocusNext);
  return {std::move(ui), Cmd::none()};
}

Step keyPress(Ui ui, const Action&) { return enterOnPage(std::move(ui)); }

Step keysPopup(Ui ui, const Action&) {
  ui.openPopup(Popup::Keys);
  return {std::move(ui), Cmd::none()};
}

// Clearing the focus hands Enter back to the row, because enterOnPage tries a focused target
// first. The step then goes to one of three cursors: installed models, the grouped tree or the
// flat catalog.
void moveSelection(Ui& ui, int step) {
  ui.focus.clear();
  if (!ui.catalogFocus) {
    int n = static_cast<int>(ui.models.size());
    ui.selected = n == 0 ? 0 : std::clamp(ui.selected + step, 0, n - 1);
  } else if (ui.groupFamilies) {
    // In the grouped view the step counts tree rows, family rows included, so it starts from the
    // tree cursor and not from catalogSelected.
    selectCatalogRow(ui, catalogCursor(ui) + step);
  } else {
    int n = static_cast<int>(visibleCatalog(ui).size());
    ui.catalogSelected = n == 0 ? 0 : std::clamp(ui.catalogSelected + step, 0, n - 1);
  }
}

// The ring holds the frame's enabled targets in the order the frame lists them. Of the list rows
// only the one under the cursor joins, so Tab passes a long list in one stop.
void cycleFocus(Ui& ui, bool forward) {
  int cursor = catalogCursor(ui);
  std::vector<std::string> ring;
  for (const auto& t : pageFrame(ui).targets) {
    if (t.disabled) continue;
    Act a = t.action.action.act;
    int index = t.action.action.index;
    if (a == Act::FamilyToggle && index != cursor) continue;
    if (a == Act::CatalogRow && !(index == ui.catalogSelected && ui.catalogHeader.empty())) continue;
    if (a == Act::InstalledRow && index != ui.selected) continue;
    ring.push_back(t.id());
  }
  if (ring.empty()) return;
  int n = static_cast<int>(ring.size());
  auto it = std::find(ring.begin(), ring.end(), ui.focus);
  int next;
  // With no focus, or one that left the ring, Tab enters at the first target and Shift+Tab at the
  // last. Otherwise both wrap: of 5 targets, index 4 goes forward to 0 and 0 goes back to 4.
  if (it == ring.end()) {
    next = forward ? 0 : n - 1;
  } else {
    int j = static_cast<int>(it - ring.begin());
    next = forward ? (j + 1) % n : (j + n - 1) % n;
  }
  ui.focus = ring[static_cast<std::size_t>(next)];
}

// Unlike cycleFocus this takes just the targets from row 5 up to pageBottom(), and keeps copies of
// them because the frame ends with the loop. Page keys step by one button, as the arrows do.
void movePageFocus(Ui& ui, const std::string& key) {
  std::vector<HitTarget> candidates;
  int bottom = ui.pageBottom();
  for (const auto& t : pageFrame(ui).targets) {
    if (!t.disabled && t.y >= 5 && t.y < bottom) candidates.push_back(t);
  }
  if (candidates.empty()) return;
  int n = static_cast<int>(candidates.size());
  int i = -1;
  for (int j = 0; j < n; ++j) {
    if (candidates[static_cast<std::size_t>(j)].id() == ui.focus) i = j;
  }
  int chosen = 0;
  if (key == "home") {
    chosen = 0;
  } else if (key == "end") {
    chosen = n - 1;
  } else if (i < 0) {
    // Nothing is focused yet. On the Server page the outer loop runs over preferences, so Start
    // wins over Stop wherever the two are drawn; without a match, and on other pages, the first
    // candidate is taken.
    if (ui.page == Page::Server) {
      bool found = false;
      for (Act preferred : {Act::Start, Act::Stop, Act::Update, Act::ServerSelect, Act::Models}) {
        for (int j = 0; j < n && !found; ++j) {
          if (candidates[static_cast<std::size_t>(j)].action.action.act == preferred) {
            chosen = j;
            found = true;
          }
        }
        if (found) break;
      }
    }
  } else if (key == "up" || key == "pgup") {
    chosen = (i + n - 1) % n;
  } else {
    chosen = (i + 1) % n;
  }
  ui.focus = candidates[static_cast<std::size_t>(chosen)].id();
}

// The order is the rule here: quitting comes before the three layers, so an open input or popup
// can't swallow ctrl+c or esc. The log viewer is a popup too and must be tested before the general
// case, or popupKey would take its scroll keys.
Step updateKey(Ui ui, const KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "ctrl+c" || k == "esc") return {std::move(ui), Cmd::quit()};
  if (ui.mode != InputMode::None) return inputKey(std::move(ui), key);
  if (ui.popup == Popup::Logs) return logKey(std::move(ui), k);
  if (ui.popup != Popup::None) return popupKey(std::move(ui), k);
  return pageKey(std::move(ui), k);
}

Step updatePaste(Ui ui, const PasteMsg& paste) {
  // A paste counts only while an input is open with inputFocus at 0, and during a task only in the
  // modes typedWhileBusy lets through. Otherwise it is dropped, not kept for later.
  if (ui.mode != InputMode::None && ui.inputFocus == 0 && (!ui.busy || typedWhileBusy(ui.mode)))
    insertText(ui, paste.text);
  return {std::move(ui), Cmd::none()};
}

}  // namespace tarvinel::dashboard
