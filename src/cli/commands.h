// The program's command tree and the entry's dispatch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "home/app.h"

namespace tarvinel::cli {

// Builds the root command on the application handle; handlers keep references to app and
// streams, which must outlive the tree.
std::unique_ptr<Command> rootCommand(const App& app, Streams& streams);

// Builds the handle (except for "demo", which runs on an empty one without touching the home
// or the settings) and the tree, then runs the command the words name.
Result<void> Execute(const Context& ctx, const std::vector<std::string>& words, Streams& streams);

}  // namespace tarvinel::cli
