// models, models add/dir/scan/import/remove: the library on the command line.
#pragma once

#include "cli/command.h"
#include "home/app.h"

namespace tarvinel::cli {

// Adds "models" with its subcommands and returns it, so later commands can join it.
Command& addModelCommands(Command& root, const App& app, Streams& streams);

}  // namespace tarvinel::cli
