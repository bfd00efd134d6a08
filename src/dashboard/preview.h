// The offline preview: the dashboard on simulated data. Downloads and server starts play on the
// one-second tick; the simulated library, settings and server live in a small session file of
// their own, shared by previews that run at the same time. Nothing touches the application home,
// a models folder, a runtime, a server or the network.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

struct PreviewSession {
  Config config;
  std::vector<Model> models;
  server::Status server;
};

inline constexpr std::size_t kMaxPreviewSession = 1 << 20;

// $TARVINEL_PREVIEW_HOME/session.json, else <user cache folder>/tarvinel-preview/session.json.
Result<std::string> previewSessionPath();
// Unknown keys are ignored; a file that is not a JSON object, or larger than 1 MiB, fails.
Result<PreviewSession> readPreviewSession(const std::string& path);
// Applies the session file (when there is one) to the record, keeping the selection by name.
Result<void> loadPreviewSession(Ui& ui);
// Read, modify, write under the session's lock: with includeServer the record's server (ready
// when running), otherwise its configuration and library; the rest of the file stays.
Result<void> savePreviewSession(const Ui& ui, bool includeServer);
// savePreviewSession, with a failure reported as the notice.
void persistPreview(Ui& ui, bool includeServer);

// The preview's starting record.
Ui demoUI(const Context& ctx);
// The once-a-second step: reload the session, advance a simulated download, finish a start.
Step demoTick(Ui ui);
// "download", "cancel", "start" and "stop", simulated.
void demoAction(Ui& ui, const std::string& action);

}  // namespace tarvinel::dashboard
