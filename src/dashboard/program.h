// The terminal loop, for the two ways the dashboard starts (the real one and the preview).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

// Runs the record on the process's terminal until the user quits or ctx ends; the terminal is
// restored on every way out, and no command outlives the call.
Result<void> runProgram(const Context& ctx, Ui ui);

}  // namespace tarvinel::dashboard
