// The full-screen dashboard, for a person at a terminal.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"

namespace tarvinel::dashboard {

// Runs the dashboard on the process's terminal until the user quits or ctx ends. The terminal
// is restored on every way out.
Result<void> TUI(const Context& ctx, const App& app);

// Runs the offline preview: the dashboard on simulated data, with its own session file. Fails
// before the screen opens when the session file cannot be read.
Result<void> runDemo(const Context& ctx);

}  // namespace tarvinel::dashboard
