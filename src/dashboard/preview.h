// The offline preview: the dashboard on simulated data. Its record starts from the values below
// and runs the one Update every dashboard runs; what it asks of the world is answered by the
// preview's effects (tui/preview_effects.h), which play downloads and server starts on the
// clock and keep the simulated library, settings and server in a session file shared by
// previews that run at the same time. Nothing touches the application home, a models folder,
// a runtime, a server or the network.
#pragma once

#include "dashboard/ui.h"

namespace tarvinel::dashboard {

// The preview's starting record (the terminal program adds the catalog, the machine's name and
// the clock).
Ui previewUI();
// The starting record's library, settings and server, as a session that has none yet holds them.
PreviewSession previewStart();
// Shows a session as the record's library, settings and server, keeping the selection by name.
void applyPreviewSession(Ui& ui, const PreviewSession& session);

}  // namespace tarvinel::dashboard
