// serve, status, stop, logs and the hidden __supervise: the managed server on the command line.
#pragma once

#include "cli/command.h"
#include "home/app.h"

namespace tarvinel::cli {

void addServerCommands(Command& root, const App& app, Streams& streams);

}  // namespace tarvinel::cli
