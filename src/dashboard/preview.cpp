/*
 * Builds the record a simulated dashboard starts with: fixed paths and system facts first, then a
 * session's settings, server and models laid over them. applyPreviewSession ends in replaceModels,
 * which puts the models in name order.
 */
#include "dashboard/preview.h"

namespace tarvinel::dashboard {

PreviewSession previewStart() {
  PreviewSession start;
  start.config.ModelsDir = "~/Models";
  start.config.Runtime = "Preview";
  start.models = {{"qwen3:0.6b", "~/Models/qwen3-0.6b", "qwen3"}};
  return start;
}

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
  applyPreviewSession(ui, previewStart());
  return ui;
}

}  // namespace tarvinel::dashboard
