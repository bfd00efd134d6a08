#include "dashboard/preview.h"

#include <algorithm>

#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

void previewNotice(Ui& ui, std::string text) { setNotice(ui, std::move(text)); }

Cmd startSave(Ui& ui, bool library, bool server) {
  ui.preview.saving = true;
  ++ui.preview.savesStarted;
  return Cmd::run("preview-save", effect::SavePreview{{ui.config, ui.models, ui.status}, library, server});
}

void advanceDownload(Ui& ui, std::vector<Cmd>& cmds) {
  std::int64_t total = ui.downloading->Bytes();
  std::int64_t step = std::max<std::int64_t>((total + 5) / 6, 1);
  ui.downloadBytes += step;
  if (ui.downloadBytes < total) return;
  const auto& entry = *ui.downloading;
  ui.addModel({entry.Name, ui.config.ModelsDir + "/" + entry.Name, entry.ModelType});
  ui.completedDownload = entry.Name;
  ui.pausedDownload.clear();
  ui.downloading.reset();
  ui.busy = false;
  ui.operation = Operation::None;
  previewNotice(ui, "Download complete. Your model is ready in Library.");
  cmds.push_back(savePreview(ui, true, false));
}

}  // namespace

void applyPreviewSession(Ui& ui, const PreviewSession& session) {
  ui.config = session.config;
  ui.status = session.server;
  ui.replaceModels(session.models);
}

Ui previewUI() {
  Ui ui;
  ui.defaultModelsDir = "/preview/tarvinel/models";
  ui.previewing = true;
  ui.navigate(Page::Library);
  ui.catalogLoaded = true;
  ui.system.OS = "darwin";
  ui.system.Arch = "arm64";
  ui.config.ModelsDir = "~/Models";
  ui.config.Runtime = "Preview";
  ui.models = {{"qwen3:0.6b", "~/Models/qwen3-0.6b", "qwen3"}};
  return ui;
}

Step previewTick(Ui ui) {
  std::vector<Cmd> cmds = {pulse()};
  if (!ui.preview.loading && !ui.preview.saving) {
    ui.preview.loading = true;
    cmds.push_back(Cmd::run("preview-load", effect::LoadPreview{ui.preview.savesStarted}));
  }
  if (ui.downloading) advanceDownload(ui, cmds);
  if (ui.operation == Operation::StartingServer) {
    ui.status.Ready = true;
    ui.operation = Operation::None;
    ui.busy = false;
    previewNotice(ui, "Server started.");
  }
  return {std::move(ui), Cmd::batchOf(std::move(cmds))};
}

Cmd savePreview(Ui& ui, bool library, bool server) {
  if (!ui.preview.saving) return startSave(ui, library, server);
  ui.preview.queuedLibrary |= library;
  ui.preview.queuedServer |= server;
  return Cmd::none();
}

Step onPreviewLoaded(Ui ui, const PreviewLoadedMsg& msg) {
  ui.preview.loading = false;
  // A read from before the latest save would take back what that save holds.
  if (msg.savesStarted != ui.preview.savesStarted || ui.preview.saving) return {std::move(ui), Cmd::none()};
  if (msg.err) {
    setNotice(ui, msg.err->text(), true);
  } else if (msg.session) {
    applyPreviewSession(ui, *msg.session);
  }
  return {std::move(ui), Cmd::none()};
}

Step onPreviewSaved(Ui ui, const PreviewSavedMsg& msg) {
  ui.preview.saving = false;
  if (msg.err) {
    setNotice(ui, "Could not save preview session: " + msg.err->text(), true);
  }
  if (ui.preview.queuedLibrary || ui.preview.queuedServer) {
    bool library = std::exchange(ui.preview.queuedLibrary, false);
    bool server = std::exchange(ui.preview.queuedServer, false);
    Cmd next = startSave(ui, library, server);
    return {std::move(ui), std::move(next)};
  }
  if (msg.saved) {
    // The file as this save left it: this preview's change with what others wrote beside it.
    applyPreviewSession(ui, *msg.saved);
  }
  return {std::move(ui), Cmd::none()};
}

Cmd previewAction(Ui& ui, Act action) {
  if (action == Act::Download) {
    auto m = activeModel(ui);
    if (!m) return Cmd::none();
    if (ui.installed(m->Name)) {
      ui.navigate(Page::Library);
      return Cmd::none();
    }
    ui.downloadBytes = ui.pausedDownload == m->Name ? ui.pausedBytes : 0;
    ui.downloading = *m;
    ui.busy = true;
    ui.operation = Operation::Downloading;
    ui.completedDownload.clear();
    ui.pausedDownload.clear();
    setNotice(ui, "");
    return Cmd::none();
  }
  if (action == Act::Cancel) {
    if (ui.downloading) {
      ui.pausedDownload = ui.downloading->Name;
      ui.pausedBytes = ui.downloadBytes;
    }
    ui.downloading.reset();
    ui.busy = false;
    ui.operation = Operation::None;
    previewNotice(ui, "Download paused. Choose Resume to continue.");
    return Cmd::none();
  }
  if (action == Act::Start) {
    auto m = activeModel(ui);
    if (!m || !ui.installed(m->Name)) return Cmd::none();
    ui.status = records::Status{};
    ui.status.Running = true;
    ui.status.Model = m->Name;
    ui.status.Endpoint = records::endpointFor(records::kDefaultPort);
    ui.status.Started = ui.now;
    ui.navigate(Page::Server);
    ui.operation = Operation::StartingServer;
    ui.busy = true;
    setNotice(ui, "");
    return savePreview(ui, false, true);
  }
  if (action == Act::Stop) {
    ui.status = records::Status{};
    ui.operation = Operation::None;
    previewNotice(ui, "Server stopped.");
    return savePreview(ui, false, true);
  }
  return Cmd::none();
}

}  // namespace tarvinel::dashboard
