// The gateway: the whole library on one endpoint. A request names its model; the engine pool
// starts that model's engine when it is not running and hands out slots on it; the request is
// forwarded and its answer streamed back as it comes, through a bounded buffer per stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "server/engine_pool.h"
#include "server/gateway_options.h"

namespace tarvinel::server {

class Gateway {
 public:
  // Serves the listener (the caller's to close) until destroyed. apiKey empty: no key asked
  // for. budget: the bytes all engines may take together. capacity: the client connections it
  // takes at once, with the warning server.log gets when there are fewer than asked for.
  static Result<std::unique_ptr<Gateway>> start(const Context& ctx, const App& app, const GatewayOptions& options,
                                                std::string apiKey, int listenFd, std::int64_t budget,
                                                const ConnectionCapacity& capacity = {});
  // Stops answering (open connections are dropped), then every engine.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::vector<EnginePool::Loaded> loaded() const;
  // The loaded engines as ps shows them: name, estimate, requests in flight and queued, idle
  // time and time to unload (null while busy, or when it stays).
  Json details() const;

  struct Impl;

 private:
  explicit Gateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvinel::server
