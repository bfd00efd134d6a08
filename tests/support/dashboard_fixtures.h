// The dashboard's records for tests, and a driver that carries out a step's effects the way the
// terminal loop does, one at a time on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "dashboard/ui.h"
#include "tui/effects.h"

namespace tarvinel::dashboard::fixtures {

// The record the dashboard starts with for a home at that path: the built-in catalog, nothing
// registered.
Ui startingRecord(const std::string& home = "/home/ana/Tarvinel");
// The starting record with two registered models and an installed runtime.
Ui libraryRecord();
// Carries out the step's effects, feeding each answer to Update, until none is left (ticks,
// watches, quits and the clipboard are left alone); returns the record.
Ui settle(tui::Effects& effects, Step step);
// The names of the command's work, a batch flattened.
std::vector<std::string> cmdNames(const Cmd& cmd);
// The command's effects, a batch flattened.
std::vector<Effect> effectsOf(const Cmd& cmd);

}  // namespace tarvinel::dashboard::fixtures
