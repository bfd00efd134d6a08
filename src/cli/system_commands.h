// doctor and state: what the machine is and what the home holds.
#pragma once

#include "cli/command.h"
#include "home/app.h"

namespace tarvinel::cli {

void addSystemCommands(Command& root, const App& app, Streams& streams);

}  // namespace tarvinel::cli
