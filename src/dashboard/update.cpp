#include "dashboard/update.h"

#include <algorithm>

#include "core/overloaded.h"
#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"
#include "dashboard/preview.h"

namespace tarvinel::dashboard {

namespace {

int clampIndex(int i, std::size_t size) {
  if (size == 0) return 0;
  return std::clamp(i, 0, static_cast<int>(size) - 1);
}

Step onSnapshot(Ui ui, const SnapshotMsg& msg) {
  if (msg.seq <= ui.snapshotShown) return {std::move(ui), Cmd::none()};
  ui.snapshotShown = msg.seq;
  ui.status = msg.status;
  if (msg.err) {
    ui.notice = msg.err->text();
    ui.noticeError = true;
  }
  if (!msg.libraryUnchanged) {
    ui.replaceModels(msg.models);
    ui.config = msg.config;
    ui.libraryVersion = msg.libraryVersion;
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

Cmd pulse() { return Cmd::tick("pulse", std::chrono::seconds(1)); }

Cmd snapshot(const Ui& ui) {
  return Cmd::run("snapshot",
                  effect::Snapshot{ui.snapshotStarted, ui.downloading, ui.popup == Popup::Logs, ui.libraryVersion});
}

Cmd nextSnapshot(Ui& ui) {
  ++ui.snapshotStarted;
  return snapshot(ui);
}

Cmd loadCatalog() { return Cmd::run("catalog", effect::LoadCatalog{}); }

Cmd systemFacts() { return Cmd::run("system", effect::DetectSystem{}); }

Cmd Init(const Ui& ui) {
  if (ui.demo) return pulse();
  return Cmd::batchOf({pulse(), snapshot(ui), systemFacts(), Cmd::post("catalog-request", CatalogRequestMsg{})});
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
            return {std::move(ui), loadCatalog()};
          },
          [&](const ResultMsg& m) -> Step { return onResult(std::move(ui), m); },
          [&](const PreviewLoadedMsg& m) -> Step { return onPreviewLoaded(std::move(ui), m); },
          [&](const PreviewSavedMsg& m) -> Step { return onPreviewSaved(std::move(ui), m); },
          [&](const UiActionMsg& m) -> Step { return handleAction(std::move(ui), m); },
      },
      msg);
}

}  // namespace tarvinel::dashboard
