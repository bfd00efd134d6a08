/*
 * Builds the dashboard's first record, then hands it with an effects object to runProgram, whose
 * result becomes the caller's. The real and the simulated run take the same path and differ in the
 * record and the effects. Each works under a child of the caller's context, cancelled as soon as
 * the program returns, while the effects object still exists.
 */
#include "tui/tui.h"

#include "core/build_info.h"
#include "dashboard/preview.h"
#include "platform/user.h"
#include "releases/catalog.h"
#include "tui/preview_effects.h"
#include "tui/preview_session.h"
#include "tui/program.h"

namespace tarvinel::tui {

Result<dashboard::Ui> newDashboard(const App& app) {
  dashboard::Ui ui;
  ui.defaultModelsDir = app.defaultModelsDir();
  ui.programVersion = std::string(buildVersion());
  ui.now = dashboard::WallClock::now();
  auto catalog = releases::builtinCatalog();
  if (!catalog) return fail(catalog.error());
  ui.catalog = std::move(*catalog);
  return ui;
}

dashboard::Ui newPreview() {
  dashboard::Ui ui = dashboard::previewUI();
  // A catalog that cannot be decoded is no failure here, unlike in newDashboard: ui keeps the
  // catalog previewUI gave it.
  if (auto catalog = releases::builtinCatalog()) ui.catalog = std::move(*catalog);
  ui.system.Chip = platform::hostName();
  ui.now = dashboard::WallClock::now();
  return ui;
}

Result<void> TUI(const Context& ctx, const App& app) {
  auto ui = newDashboard(app);
  if (!ui) return fail(ui.error());
  Context dashboardCtx = ctx.child();
  SystemEffects effects(app, dashboardCtx);
  auto result = runProgram(dashboardCtx, std::move(*ui), effects);
  dashboardCtx.cancel();
  return result;
}

Result<void> runDemo(const Context& ctx) {
  dashboard::Ui ui = newPreview();
  auto path = previewSessionPath();
  if (!path) return fail(path.error());
  auto session = readPreviewSession(*path);
  if (!session) return fail(session.error());
  // The outer result says whether reading worked, the inner one whether there is a session;
  // without one the preview starts from newPreview's record as it is.
  if (*session) dashboard::applyPreviewSession(ui, **session);
  Context previewCtx = ctx.child();
  PreviewEffects effects(*path, ui.catalog, previewCtx);
  auto result = runProgram(previewCtx, std::move(ui), effects);
  previewCtx.cancel();
  return result;
}

}  // namespace tarvinel::tui
