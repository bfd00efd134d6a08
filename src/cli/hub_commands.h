// hf search, hf inspect and hf pull: the Hugging Face hub on the command line.
#pragma once

#include "cli/command.h"
#include "home/app.h"

namespace tarvinel::cli {

// Builds the hf group.
void hfCommand(Command& root, const App& app, Streams& streams);

}  // namespace tarvinel::cli
