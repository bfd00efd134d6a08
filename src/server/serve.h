// Starting the managed server: in this process (foreground) or as the launch agent's job.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "server/gateway_options.h"

namespace tarvinel::server {

// One model served on its own, as serve MODEL asks for it.
struct ServeRequest {
  std::string model;
  int port = kDefaultPort;
  int context = kDefaultContext;  // tokens
  int batch = kDefaultBatch;
  double kvGB = kDefaultKVGB;
  bool detach = false;  // as the launch agent's job, not in this process
};

// Validates the request and ends an engine orphaned by a killed supervisor; then starts the
// launch agent (detach) or runs the supervisor in this process, calling starting() just before
// (the command announces the server there).
Result<void> serve(const Context& ctx, const App& app, const ServeRequest& request,
                   const std::function<void()>& starting);

// The gateway in this process (starting() is called once it listens) or as the launch agent's
// job, once its options pass and engines a killed gateway or server left are ended.
Result<void> serveAll(const Context& ctx, const App& app, const GatewayOptions& options, bool detach,
                      const std::function<void()>& starting, const std::function<void(const std::string&)>& warn = {});

}  // namespace tarvinel::server
