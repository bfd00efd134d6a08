#include "dashboard/update.h"

#include <algorithm>

#include "dashboard/catalog_view.h"
#include "dashboard/preview.h"
#include "home/config.h"
#include "library/registry.h"
#include "releases/catalog.h"
#include "releases/downloader.h"
#include "releases/manifest.h"
#include "server/control.h"
#include "system/system.h"

namespace tarvinel::dashboard {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

int clampIndex(int i, std::size_t size) {
  if (size == 0) return 0;
  return std::clamp(i, 0, static_cast<int>(size) - 1);
}

Step onSnapshot(Ui ui, const SnapshotMsg& msg) {
  if (msg.seq <= ui.snapshotShown) return {std::move(ui), Cmd::none()};
  ui.snapshotShown = msg.seq;
  std::optional<std::string> selectedName;
  if (ui.selected >= 0 && ui.selected < static_cast<int>(ui.models.size())) selectedName = ui.models[ui.selected].Name;
  ui.status = msg.status;
  ui.models = msg.models;
  ui.config = msg.config;
  if (msg.err) {
    ui.notice = msg.err->text();
    ui.noticeError = true;
  }
  ui.selected = clampIndex(ui.selected, ui.models.size());
  if (selectedName) {
    auto it = std::find_if(ui.models.begin(), ui.models.end(), [&](const Model& m) { return m.Name == *selectedName; });
    if (it != ui.models.end()) ui.selected = static_cast<int>(it - ui.models.begin());
  }
  // A snapshot taken before the download it measured ended (or of another download) is stale.
  if (ui.downloading && msg.progressName == ui.downloading->Name) ui.downloadBytes = msg.progressBytes;
  if (msg.logTail) ui.logText = *msg.logTail;
  return {std::move(ui), Cmd::none()};
}

Step onCatalog(Ui ui, const CatalogMsg& msg) {
  ui.catalogLoading = false;
  ui.catalogLoaded = true;
  ui.catalogError.clear();
  if (msg.err) {
    ui.catalogError = msg.err->text();
  } else {
    ui.catalog = msg.models;
    ui.catalogSelected = clampIndex(ui.catalogSelected, visibleCatalog(ui).size());
  }
  return {std::move(ui), Cmd::none()};
}

}  // namespace

Result<Ui> newDashboard(const App& app, const Context& ctx) {
  Ui ui;
  ui.a = app;
  ui.ctx = ctx;
  ui.now = WallClock::now();
  auto catalog = releases::builtinCatalog();
  if (!catalog) return fail(catalog.error());
  ui.catalog = std::move(*catalog);
  return ui;
}

Cmd pulse() {
  return Cmd::timer("pulse", std::chrono::seconds(1), [](WallClock::time_point t) -> Msg { return TickMsg{t}; });
}

Cmd snapshot(const Ui& ui) {
  return Cmd::background("snapshot", [app = ui.a, ctx = ui.ctx, downloading = ui.downloading,
                                      dir = ui.downloadDir, logs = ui.popup == "logs", seq = ui.snapshotStarted]() -> Msg {
    SnapshotMsg msg;
    msg.seq = seq;
    auto config = readConfig(app);
    auto models = library::Models(app);
    msg.status = server::currentStatus(ctx, app);
    if (config) msg.config = std::move(*config);
    if (models) msg.models = std::move(*models);
    if (!config) {
      msg.err = config.error();
    } else if (!models) {
      msg.err = models.error();
    }
    if (downloading) {
      msg.progressName = downloading->Name;
      msg.progressBytes = releases::modelDownloadBytes(dir, *downloading);
    }
    if (logs) msg.logTail = server::logTail(app);
    return msg;
  });
}

Cmd nextSnapshot(Ui& ui) {
  ++ui.snapshotStarted;
  return snapshot(ui);
}

Cmd loadCatalog(const Ui& ui) {
  return Cmd::background("catalog", [app = ui.a, ctx = ui.ctx]() -> Msg {
    auto release = releases::Release(ctx, app);
    if (!release) return CatalogMsg{{}, release.error()};
    return CatalogMsg{std::move(release->Models), std::nullopt};
  });
}

Cmd systemFacts(const Ui& ui) {
  return Cmd::background("system", [home = ui.a.Home, ctx = ui.ctx]() -> Msg {
    return SystemMsg{system::detect(ctx, home)};
  });
}

Cmd Init(const Ui& ui) {
  if (ui.demo) return pulse();
  return Cmd::batchOf({pulse(), snapshot(ui), systemFacts(ui), Cmd::yield("catalog-request", CatalogRequestMsg{})});
}

Step Update(Ui ui, const Msg& msg) {
  return std::visit(
      Overloaded{
          [&](const WindowSizeMsg& m) -> Step {
            ui.width = m.width;
            ui.height = m.height;
            return {std::move(ui), Cmd::none()};
          },
          [&](const KeyMsg& m) -> Step { return updateKey(std::move(ui), m); },
          [&](const PasteMsg& m) -> Step { return updatePaste(std::move(ui), m); },
          [&](const SnapshotMsg& m) -> Step { return onSnapshot(std::move(ui), m); },
          [&](const CatalogMsg& m) -> Step { return onCatalog(std::move(ui), m); },
          [&](const SystemMsg& m) -> Step {
            ui.system = m.system;
            return {std::move(ui), Cmd::none()};
          },
          [&](const TickMsg& m) -> Step {
            ui.now = m.time;
            if (ui.demo) return demoTick(std::move(ui));
            // A snapshot still out (a slow socket, a large library) is waited for, not doubled.
            if (ui.snapshotStarted > ui.snapshotShown) return {std::move(ui), pulse()};
            Cmd next = Cmd::batchOf({pulse(), nextSnapshot(ui)});
            return {std::move(ui), std::move(next)};
          },
          [&](const CatalogRequestMsg&) -> Step {
            if (ui.catalogLoaded || ui.catalogLoading) return {std::move(ui), Cmd::none()};
            ui.catalogLoading = true;
            Cmd load = loadCatalog(ui);
            return {std::move(ui), std::move(load)};
          },
          [&](const ResultMsg& m) -> Step { return onResult(std::move(ui), m); },
          [&](const UiActionMsg& m) -> Step { return handleAction(std::move(ui), m.action, m.index, m.focusID); },
      },
      msg);
}

}  // namespace tarvinel::dashboard
