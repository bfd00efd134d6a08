// The terminal loop, for the two ways the dashboard starts (the real one and the preview).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "dashboard/ui.h"
#include "tui/effects.h"

namespace tarvinel::tui {

// Runs the record on the process's terminal until the user quits or ctx ends, carrying out its
// effects with effects; the terminal is restored on every way out, and no effect outlives the
// call.
Result<void> runProgram(const Context& ctx, dashboard::Ui ui, Effects& effects);

}  // namespace tarvinel::tui
