// The supervisor: owns the engine for its whole life, one per home, and answers status and stop
// requests on the control socket.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "server/spec.h"

namespace tarvinel::server {

// Runs the server the ServeSpec describes until the engine exits or the context (or a stop
// request) ends it. A requested stop is a normal end; an engine that fails is an error.
Result<void> supervise(const Context& ctx, const App& app, const ServeSpec& spec);

// The handler of "__supervise SPEC": reads serve.json and supervises what it says.
Result<void> superviseFile(const Context& ctx, const App& app, const std::string& path);

}  // namespace tarvinel::server
