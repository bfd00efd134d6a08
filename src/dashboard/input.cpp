// Keys and actions: the quit keys, page switching, moving the selection, and the row and tab
// actions that clicks produce.
#include <algorithm>

#include "dashboard/catalog_view.h"
#include "dashboard/update.h"

namespace tarvinel::dashboard {

namespace {

const std::vector<std::string> kPages = {"models", "library", "server", "settings"};

std::string neighbourPage(const std::string& page, int step) {
  auto it = std::find(kPages.begin(), kPages.end(), page);
  int i = it == kPages.end() ? 0 : static_cast<int>(it - kPages.begin());
  int n = static_cast<int>(kPages.size());
  return kPages[static_cast<std::size_t>(((i + step) % n + n) % n)];
}

}  // namespace

void moveSelection(Ui& ui, int step) {
  ui.focus.clear();
  if (!ui.catalogFocus) {
    int n = static_cast<int>(ui.models.size());
    ui.selected = n == 0 ? 0 : std::clamp(ui.selected + step, 0, n - 1);
  } else if (ui.groupFamilies) {
    selectCatalogRow(ui, catalogCursor(ui) + step);
  } else {
    int n = static_cast<int>(visibleCatalog(ui).size());
    ui.catalogSelected = n == 0 ? 0 : std::clamp(ui.catalogSelected + step, 0, n - 1);
  }
}

Step updateKey(Ui ui, const KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "ctrl+c" || k == "esc") return {std::move(ui), Cmd::quit()};
  if (!ui.mode.empty() || !ui.popup.empty()) return {std::move(ui), Cmd::none()};
  std::string page = ui.currentPage();
  if (k == "q") return {std::move(ui), Cmd::quit()};
  if (k == "left" || k == "right") {
    ui.navigate(neighbourPage(page, k == "left" ? -1 : 1));
    return {std::move(ui), Cmd::none()};
  }
  if (page == "models" || page == "library") {
    int rows = ui.catalogRows();
    static const std::vector<std::pair<std::string, int>> steps = {
        {"up", -1}, {"down", 1}, {"home", -100000}, {"end", 100000}};
    for (const auto& [name, step] : steps) {
      if (k == name) moveSelection(ui, step);
    }
    if (k == "pgup") moveSelection(ui, -rows);
    if (k == "pgdown") moveSelection(ui, rows);
  }
  return {std::move(ui), Cmd::none()};
}

Step handleAction(Ui ui, const std::string& action, int index, const std::string& focusID) {
  if (!ui.popup.empty() || !ui.mode.empty()) return {std::move(ui), Cmd::none()};
  ui.focus = focusID;
  if (action == "next") {
    moveSelection(ui, ui.catalogRows());
  } else if (action == "previous") {
    moveSelection(ui, -ui.catalogRows());
  } else if (action == "scroll") {
    moveSelection(ui, index);
  } else if (std::find(kPages.begin(), kPages.end(), action) != kPages.end()) {
    ui.navigate(action);
  } else if (action == "quit") {
    return {std::move(ui), Cmd::quit()};
  } else if (action == "catalog-row") {
    ui.catalogHeader.clear();
    ui.catalogSelected = index;
    ui.catalogFocus = true;
    ui.focus.clear();
  } else if (action == "family-toggle") {
    toggleFamily(ui, index);
  } else if (action == "toggle-families") {
    toggleAllFamilies(ui);
  } else if (action == "installed-row") {
    ui.selected = index;
    ui.catalogFocus = false;
    ui.focus.clear();
  } else if (action == "select-endpoint") {
    ui.notice = "Endpoint selected. Press Enter or choose Copy endpoint.";
    ui.noticeError = false;
  } else if (action == "dismiss") {
    ui.notice.clear();
    ui.completedDownload.clear();
    ui.pausedDownload.clear();
  }
  return {std::move(ui), Cmd::none()};
}

}  // namespace tarvinel::dashboard
