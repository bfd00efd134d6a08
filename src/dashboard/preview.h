// The offline preview: the dashboard on simulated data. Downloads and server starts play on the
// one-second tick; the simulated library, settings and server live in a small session file of
// their own, shared by previews that run at the same time, which the terminal program reads and
// writes when asked. Nothing touches the application home, a models folder, a runtime, a server
// or the network.
#pragma once

#include <string>

#include "dashboard/ui.h"

namespace tarvinel::dashboard {

// The preview's starting record (the terminal program adds the catalog, the machine's name and
// the clock).
Ui previewUI();
// Shows a session as the record's library, settings and server, keeping the selection by name.
void applyPreviewSession(Ui& ui, const PreviewSession& session);
// The once-a-second step: reload the session, advance a simulated download, finish a start.
Step previewTick(Ui ui);
// Download, Cancel (a pause), Start and Stop, simulated; the command saves what changed.
Cmd previewAction(Ui& ui, Act action);
// Saves the library and settings (library) or the server (server) of the record now, or after
// the save that is out.
Cmd savePreview(Ui& ui, bool library, bool server);
Step onPreviewLoaded(Ui ui, const PreviewLoadedMsg& msg);
Step onPreviewSaved(Ui ui, const PreviewSavedMsg& msg);

}  // namespace tarvinel::dashboard
