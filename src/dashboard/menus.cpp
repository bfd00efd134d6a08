// Popup menus and the actions behind every button, option and key: what works at any time, and
// the tasks (one at a time) that run the program's operations on a background thread.
#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/preview.h"
#include "dashboard/update.h"

namespace tarvinel::dashboard {

namespace {

constexpr const char* kTaskRunning = "A task is already running. You can keep browsing.";

void setNotice(Ui& ui, std::string text, bool error = false) {
  ui.notice = std::move(text);
  ui.noticeError = error;
}

int lastModelIndex(const Ui& ui, const std::string& name) {
  for (int i = static_cast<int>(ui.models.size()) - 1; i >= 0; --i) {
    if (ui.models[static_cast<std::size_t>(i)].Name == name) return i;
  }
  return -1;
}

int firstModelIndex(const Ui& ui, const std::string& name) {
  for (std::size_t i = 0; i < ui.models.size(); ++i) {
    if (ui.models[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

void resetBrowsing(Ui& ui) {
  ui.catalogSelected = 0;
  ui.expandedFamilies.clear();
  ui.catalogHeader.clear();
}

// Puts the cursor on the visible row of the entry's title (the row that shows it, now that it
// is the chosen variant), with its family open.
void showEntry(Ui& ui, const releases::ModelRelease& entry, bool byName) {
  ui.variants[modelGroup(entry)] = entry.Name;
  ui.expandedFamilies[catalogFamily(entry)] = true;
  ui.catalogHeader.clear();
  auto visible = visibleCatalog(ui);
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (byName ? visible[i].Name == entry.Name : modelGroup(visible[i]) == modelGroup(entry)) {
      ui.catalogSelected = static_cast<int>(i);
      break;
    }
  }
}

std::vector<MenuOption> filterOptions(const Ui& ui, const std::string& all, const std::string& prefix,
                                      std::string releases::ModelRelease::*field) {
  std::set<std::string> values;
  for (const auto& m : ui.catalog) values.insert(m.*field);
  std::vector<MenuOption> out = {{all, prefix}};
  for (const auto& v : values) out.push_back({v, prefix + v});
  out.push_back({"Cancel", "close"});
  return out;
}

Step startServer(Ui ui) {
  if (ui.status.Running) {
    ui.navigate("server");
    return {std::move(ui), Cmd::none()};
  }
  auto m = activeModel(ui);
  if (!m || !ui.installed(m->Name)) {
    ui.navigate("library");
    setNotice(ui, "Choose an installed model to start serving.");
    return {std::move(ui), Cmd::none()};
  }
  if (ui.config.Runtime.empty()) {
    ui.navigate("settings");
    setNotice(ui, "Install the runtime with Update Tarvinel, then start your model.");
    return {std::move(ui), Cmd::none()};
  }
  if (ui.demo) {
    Cmd save = demoAction(ui, "start");
    return {std::move(ui), std::move(save)};
  }
  ui.navigate("server");
  ui.operation = "Starting server";
  Cmd task = startTask(ui, effect::StartServer{m->Name, "Server started. It stays running when you close Tarvinel."});
  return {std::move(ui), std::move(task)};
}

// The actions that need no task slot. Returns nothing when the action is not one of them.
std::optional<Step> anytimeAction(Ui& ui, const std::string& a) {
  auto done = [&](Cmd cmd = Cmd::none()) { return std::optional<Step>(Step{std::move(ui), std::move(cmd)}); };
  if (a == "close") return done();
  if (a == "quit") return done(Cmd::quit());
  if (a == "logs" || a == "family" || a == "variants" || a == "precision") {
    ui.openPopup(a);
    return done(a == "logs" && !ui.demo ? nextSnapshot(ui) : Cmd::none());
  }
  if (a == "details") {
    ui.openPopup("model");
    return done();
  }
  if (a == "doctor") {
    ui.openPopup("doctor");
    return done(ui.demo ? Cmd::none() : systemFacts());
  }
  if (a == "search") {
    openInput(ui, "search");
    return done();
  }
  if (a == "models" || a == "library" || a == "server" || a == "settings") {
    ui.navigate(a);
    return done();
  }
  if (a == "cancel") {
    if (!ui.downloading) return done();
    setNotice(ui, "Pausing download…");
    if (ui.demo) return done(demoAction(ui, "cancel"));
    return done(Cmd::run("cancel", effect::CancelPull{ui.download}));
  }
  if (a == "resume") {
    const auto* paused = ui.catalogEntry(ui.pausedDownload);
    if (paused == nullptr) return done();
    releases::ModelRelease entry = *paused;
    ui.catalogQuery.clear();
    ui.family.clear();
    ui.precision.clear();
    ui.navigate("models");
    showEntry(ui, entry, true);
    Step step = beginDownload(std::move(ui));
    return std::optional<Step>(std::move(step));
  }
  if (a == "refresh") {
    if (ui.demo) {
      setNotice(ui, "Catalog is up to date.");
      return done();
    }
    if (ui.catalogLoading) return done();
    ui.catalogLoading = true;
    return done(loadCatalog());
  }
  if (a == "dismiss") {
    ui.notice.clear();
    ui.completedDownload.clear();
    ui.pausedDownload.clear();
    return done();
  }
  if (a == "open-family") {
    toggleFamily(ui, catalogCursor(ui));
    return done();
  }
  if (a == "toggle-families") {
    toggleAllFamilies(ui);
    return done();
  }
  if (a == "clear-search") {
    ui.catalogQuery.clear();
    ui.family.clear();
    ui.precision.clear();
    resetBrowsing(ui);
    return done();
  }
  if (a == "ready-model") {
    ui.navigate("library");
    if (int i = lastModelIndex(ui, ui.completedDownload); i >= 0) ui.selected = i;
    ui.completedDownload.clear();
    return done();
  }
  if (a == "choose-model") {
    ui.navigate(ui.models.empty() ? "models" : "library");
    return done();
  }
  if (a == "server-model") {
    ui.navigate("library");
    if (int i = firstModelIndex(ui, ui.status.Model); i >= 0) {
      ui.selected = i;
    } else {
      setNotice(ui, "The running model is not registered in this library.");
    }
    return done();
  }
  if (a == "selected-library") {
    if (auto m = activeModel(ui)) {
      ui.navigate("library");
      if (int i = lastModelIndex(ui, m->Name); i >= 0) ui.selected = i;
    }
    return done();
  }
  if (a == "copy-endpoint") {
    setNotice(ui, "Endpoint sent to your terminal clipboard.");
    return done(Cmd::clipboard(ui.serverEndpoint()));
  }
  if (a == "server-select") {
    if (ui.status.Running) {
      ui.navigate("server");
    } else if (!ui.models.empty()) {
      ui.openPopup("server-select");
      ui.popupSelected = std::clamp(ui.selected, 0, static_cast<int>(ui.models.size()) - 1);
    } else {
      ui.navigate("models");
    }
    return done();
  }
  return std::nullopt;
}

}  // namespace

std::vector<MenuOption> menuOptions(const Ui& ui) {
  const std::string& p = ui.popup;
  if (p == "model") {
    auto m = activeModel(ui);
    if (!m) return {{"Close", "close"}};
    std::vector<MenuOption> out;
    if (!ui.installed(m->Name)) {
      if (!ui.busy) out.push_back({ui.pausedDownload == m->Name ? "Resume download" : "Download model", "download"});
    } else {
      out.push_back(ui.status.Running ? MenuOption{"View server", "server"} : MenuOption{"Start server", "start"});
    }
    if (ui.catalogFocus && ui.groupModels && modelVariants(ui).size() >= 2) {
      out.push_back({"Choose format / size", "variants"});
    }
    out.push_back({"Close", "close"});
    return out;
  }
  if (p == "family") return filterOptions(ui, "All families", "family:", &releases::ModelRelease::Family);
  if (p == "precision") return filterOptions(ui, "All formats", "precision:", &releases::ModelRelease::Description);
  if (p == "variants") {
    std::vector<MenuOption> out;
    auto variants = modelVariants(ui);
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const auto& v = variants[i];
      std::string label = strprintf("%-8s %6.2f GiB", v.Description, static_cast<double>(v.Bytes()) / 1073741824.0);
      if (ui.installed(v.Name)) label += "  Installed";
      out.push_back({label, "variant:" + std::to_string(i)});
    }
    out.push_back({"Back", "details"});
    return out;
  }
  if (p == "server-select") {
    std::vector<MenuOption> out;
    for (std::size_t i = 0; i < ui.models.size(); ++i) {
      const Model& model = ui.models[i];
      const auto* e = ui.catalogEntry(model.Name);
      std::string label = e ? e->Label() + " · " + e->Description : model.Name;
      if (static_cast<int>(i) == ui.selected) label += "  (selected)";
      out.push_back({label, "server-pick:" + model.Name});
    }
    out.push_back({"Browse more models", "models"});
    out.push_back({"Cancel", "close"});
    return out;
  }
  return {{"Close", "close"}};
}

Cmd startTask(Ui& ui, Effect task) {
  ui.busy = true;
  ui.notice.clear();
  ui.noticeError = false;
  return Cmd::run("task", std::move(task));
}

std::string importMessage(int added) {
  return added > 0 ? strprintf("Added %d local models to Library. No weights copied or downloaded.", added)
                   : "No new compatible models found. Use Add existing to select another folder.";
}

Step beginDownload(Ui ui) {
  if (ui.busy) {
    setNotice(ui, kTaskRunning);
    return {std::move(ui), Cmd::none()};
  }
  auto m = activeModel(ui);
  if (!m) return {std::move(ui), Cmd::none()};
  if (ui.installed(m->Name)) {
    ui.navigate("library");
    ui.selected = lastModelIndex(ui, m->Name);
    return {std::move(ui), Cmd::none()};
  }
  if (ui.demo) {
    Cmd none = demoAction(ui, "download");
    return {std::move(ui), std::move(none)};
  }
  ui.downloading = *m;
  ui.download = ++ui.downloadsStarted;
  ui.downloadBytes = 0;
  ui.operation = "Downloading model";
  ui.pausedDownload.clear();
  ui.completedDownload.clear();
  Cmd task = startTask(ui, effect::Pull{ui.download, m->Name, "Download complete. Your model is ready in Library."});
  return {std::move(ui), std::move(task)};
}

Step onResult(Ui ui, const ResultMsg& result) {
  ui.busy = false;
  ui.operation.clear();
  ui.download = 0;
  if (ui.downloading) {
    if (result.err) {
      ui.pausedDownload = ui.downloading->Name;
    } else {
      ui.completedDownload = ui.downloading->Name;
      ui.pausedDownload.clear();
    }
    ui.downloading.reset();
  }
  if (result.err && isCanceled(*result.err)) {
    setNotice(ui, "Download paused. Choose Resume to continue.");
  } else if (result.err) {
    setNotice(ui, result.err->text(), true);
    if (!ui.pendingMode.empty()) {
      ui.mode = ui.pendingMode;
      ui.input = ui.pendingInput;
      ui.cursor = static_cast<int>(runeCount(ui.input));
      ui.fieldError = result.err->text();
      ui.inputFocus = 0;
    }
  } else {
    setNotice(ui, result.message);
  }
  ui.pendingMode.clear();
  ui.pendingInput.clear();
  Cmd refresh = nextSnapshot(ui);
  return {std::move(ui), std::move(refresh)};
}

Step performMenu(Ui ui, const std::string& a) {
  if (a.starts_with("server-pick:")) {
    ui.navigate("server");
    if (!ui.status.Running) {
      if (int i = firstModelIndex(ui, a.substr(12)); i >= 0) {
        ui.selected = i;
      } else {
        setNotice(ui, "That model is no longer installed. Choose another model.", true);
      }
    }
    return {std::move(ui), Cmd::none()};
  }
  if (a.starts_with("variant:")) {
    auto variants = modelVariants(ui);
    std::string digits = a.substr(8);
    bool number = !digits.empty() && digits.size() < 9 && std::all_of(digits.begin(), digits.end(), ::isdigit);
    if (number && std::stoi(digits) < static_cast<int>(variants.size())) {
      const auto& v = variants[static_cast<std::size_t>(std::stoi(digits))];
      ui.variants[modelGroup(v)] = v.Name;
      ui.expandedFamilies[catalogFamily(v)] = true;
      ui.catalogHeader.clear();
      ui.precision.clear();
      auto filtered = filteredCatalog(ui);
      if (std::none_of(filtered.begin(), filtered.end(), [&](const auto& m) { return m.Name == v.Name; })) {
        ui.catalogQuery.clear();
        setNotice(ui, "Search cleared to show the selected format.");
      }
      showEntry(ui, v, false);
    }
    ui.openPopup("model");
    return {std::move(ui), Cmd::none()};
  }
  ui.popup.clear();
  ui.fieldError.clear();
  ui.popupSelected = 0;
  ui.inputFocus = 0;
  if (a.starts_with("family:") || a.starts_with("precision:")) {
    bool family = a.starts_with("family:");
    (family ? ui.family : ui.precision) = a.substr(family ? 7 : 10);
    resetBrowsing(ui);
    ui.focus.clear();
    return {std::move(ui), Cmd::none()};
  }
  if (auto step = anytimeAction(ui, a)) return std::move(*step);
  if (ui.busy) {
    setNotice(ui, kTaskRunning);
    return {std::move(ui), Cmd::none()};
  }
  if (a == "add" || a == "directory") {
    openInput(ui, a);
    return {std::move(ui), Cmd::none()};
  }
  if (a == "download") return beginDownload(std::move(ui));
  if (a == "start") return startServer(std::move(ui));
  if (a == "stop") {
    if (!ui.status.Running) return {std::move(ui), Cmd::none()};
    if (ui.demo) {
      Cmd save = demoAction(ui, "stop");
      return {std::move(ui), std::move(save)};
    }
    ui.operation = "Stopping server";
    Cmd task = startTask(ui, effect::StopServer{"Server stopped."});
    return {std::move(ui), std::move(task)};
  }
  if (a == "import" && ui.demo) {
    setNotice(ui, "No additional cached models found.");
    return {std::move(ui), Cmd::none()};
  }
  if (a == "update" && ui.demo) {
    setNotice(ui, "Tarvinel is up to date.");
    return {std::move(ui), Cmd::none()};
  }
  if (a == "import") {
    ui.operation = "Finding local models";
    Cmd task = startTask(ui, effect::ImportLocal{});
    return {std::move(ui), std::move(task)};
  }
  if (a == "update") {
    ui.operation = "Updating Tarvinel";
    Cmd task = startTask(ui, effect::UpdateTarvinel{"Update installed. Reopen Tarvinel to use it."});
    return {std::move(ui), std::move(task)};
  }
  return {std::move(ui), Cmd::none()};
}

}  // namespace tarvinel::dashboard
