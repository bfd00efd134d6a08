// The full-screen dashboard, for a person at a terminal.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "dashboard/ui.h"
#include "home/app.h"

namespace tarvinel::tui {

// The dashboard's starting record for the application: the embedded catalog (fails when that
// cannot be decoded), the home's models folder and the time now.
Result<dashboard::Ui> newDashboard(const App& app);

// The preview's starting record: the simulated one, with the embedded catalog, this machine's
// name and the time now.
dashboard::Ui newPreview();

// Runs the dashboard on the process's terminal until the user quits or ctx ends. The terminal
// is restored on every way out.
Result<void> TUI(const Context& ctx, const App& app);

// Runs the offline preview: the dashboard on simulated data, with its own session file. Fails
// before the screen opens when the session file cannot be read.
Result<void> runDemo(const Context& ctx);

}  // namespace tarvinel::tui
