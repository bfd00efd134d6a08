// A validated serve request: the registered model, the engine and the four numbers, tested
// against the machine, the registry and the installed runtime. Also the contents of serve.json.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "home/config.h"
#include "server/server_records.h"

namespace tarvinel::server {

struct ServeSpec {
  tarvinel::Model Model;
  std::string Engine;      // <runtime>/bin/tarvinel-engine
  std::string RuntimeDir;  // <home>/runtimes/<version>
  int Port = 0;
  int Context = 0;
  int Batch = 0;
  double KVGB = 0;

  // The engine's command line after its path.
  std::vector<std::string> args() const;
};

inline constexpr int kMaxContext = 262144;

Json toJSON(const ServeSpec& s);
Result<ServeSpec> serveSpecFromJSON(const Json& j);

Result<void> checkServeArgs(int port, int context, int batch, double kvGB);

// The request tested in order: machine, numbers, memory, configuration, model, runtime.
Result<ServeSpec> spec(const Context& ctx, const App& app, const std::string& name, int port, int context, int batch,
                       double kvGB);

}  // namespace tarvinel::server
