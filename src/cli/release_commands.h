// update, pull and models catalog: the signed release and the built-in catalog on the command line.
#pragma once

#include "cli/command.h"
#include "home/app.h"

namespace tarvinel::cli {

void addReleaseCommands(Command& root, Command& models, const App& app, Streams& streams);

}  // namespace tarvinel::cli
