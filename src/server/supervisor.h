// The supervisor: owns the engine for its whole life, one per home, and answers status and stop
// requests on the control socket.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "server/gateway_options.h"
#include "server/spec.h"

namespace tarvinel::server {

// Runs the server the ServeSpec describes until the engine exits or the context (or a stop
// request) ends it. A requested stop is a normal end; an engine that fails is an error.
Result<void> supervise(const Context& ctx, const App& app, const ServeSpec& spec);

// Runs the gateway with these options until the context (or a stop request) ends it: one per
// home like a served model, under the same lock and control socket. starting() is called once it
// listens; warn() gets a warning line (fewer connections than asked for).
Result<void> superviseGateway(const Context& ctx, const App& app, const GatewayOptions& options,
                              const std::function<void()>& starting,
                              const std::function<void(const std::string&)>& warn = {});
// The gateway's endpoint as clients on this machine reach it.
std::string gatewayEndpoint(const GatewayOptions& options);

// The handler of "__supervise SPEC": reads serve.json and supervises what it says (the gateway
// when it holds a "gateway" object).
Result<void> superviseFile(const Context& ctx, const App& app, const std::string& path);

}  // namespace tarvinel::server
