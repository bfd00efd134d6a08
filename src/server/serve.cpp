/*
 * Checks what was asked, ends an orphaned engine, then either gives the work to startAgent() or
 * supervises in this process. serve() has spec() build the whole ServeSpec, while serveAll()
 * checks its options. The first failure returns at once, so a request that does not pass ends no
 * engine.
 */
#include "server/serve.h"

#include "platform/paths.h"
#include "server/agent.h"
#include "server/engine_record.h"
#include "server/spec.h"
#include "server/supervisor.h"

namespace tarvinel::server {

Result<void> serve(const Context& ctx, const App& app, const ServeRequest& r, const std::function<void()>& starting) {
  auto s = spec(ctx, app, r.model, r.port, r.context, r.batch, r.kvGB);
  if (!s) return fail(s.error());
  if (auto orphan = endOrphanedEngine(ctx, app); !orphan) return fail(orphan.error());
  if (r.detach) return startAgent(ctx, app, *s);
  // An empty std::function throws when called, so it is tested first.
  if (starting) starting();
  return supervise(ctx, app, *s);
}

Result<void> serveAll(const Context& ctx, const App& app, const GatewayOptions& given, bool detach,
                      const std::function<void()>& starting, const std::function<void(const std::string&)>& warn) {
  GatewayOptions options = given;
  // Absolute, so that the launch agent's job (started elsewhere) reads the same file.
  if (!options.APIKeyFile.empty()) {
    auto key = platform::absolutePath(options.APIKeyFile);
    if (!key) return fail(key.error());
    options.APIKeyFile = *key;
  }
  if (auto key = checkGatewayOptions(options); !key) return fail(key.error());
  if (auto orphan = endOrphanedEngine(ctx, app); !orphan) return fail(orphan.error());
  // The options go under "gateway", a member that a ServeSpec's JSON does not have.
  if (detach) return startAgent(ctx, app, Json{{"gateway", toJSON(options)}}, options.Port);
  return superviseGateway(ctx, app, options, starting, warn);
}

}  // namespace tarvinel::server
