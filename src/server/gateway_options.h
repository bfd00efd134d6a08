// The gateway's options: how it listens, how long engines stay, how many requests each takes,
// who may call it. Checked before anything listens, and kept in serve.json for a detached start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "server/server_records.h"

namespace tarvinel::server {

using namespace std::chrono_literals;

struct GatewayOptions {
  std::string Host = "127.0.0.1";
  int Port = kDefaultPort;
  // How long an engine stays after its last request ends; none: until the gateway stops.
  std::optional<Clock::duration> KeepAlive = Clock::duration(5min);
  int MaxLoaded = 0;  // 0: as many as memory allows
  int Parallel = 4;   // requests in flight per engine
  int Queue = 64;     // requests waiting per model
  Clock::duration LoadTimeout = 2min;
  // A request begun (part of its head, or its head and part of its body) and not whole within
  // this gets a 408; a connection whose client sends nothing for this long between requests
  // (or takes nothing of its answer) is closed.
  Clock::duration HeadTimeout = 30s;
  Clock::duration IdleTimeout = 5min;
  // Client connections at once; none: the default, 4096, as far as the open-file limit allows.
  std::optional<int> MaxConnections;
  std::string APIKeyFile;
  // The web origins whose pages may call it (--cors-origin): exact, or ending in '*'.
  std::vector<std::string> CORSOrigins;
  int Context = kDefaultContext;
  int Batch = kDefaultBatch;
  double KVGB = kDefaultKVGB;
};

// "30s", "5m", "1h", "1m30s", "250ms": a positive number with a unit, one or more; "0" alone.
Result<Clock::duration> parseDuration(std::string_view text);
// A keep-alive as a flag or a request gives it: a duration, "-1" (or any negative number) for
// never, or a number of seconds.
Result<std::optional<Clock::duration>> parseKeepAlive(const Json& value);

// The bounds, the host rule (an address beyond this machine needs an API key) and the key
// file; the key itself when there is one.
Result<std::string> checkGatewayOptions(const GatewayOptions& o);
// The key in the file: a regular file of this user's with no group or other permission bits,
// holding one key (white space around it ignored).
Result<std::string> readAPIKey(const std::string& path);

inline constexpr int kDefaultMaxConnections = 4096;
// The connections the gateway takes, with the open-file limit raised to hold them and 256
// descriptors more where the system allows; fewer when it does not, with a warning when the
// number was asked for.
struct ConnectionCapacity {
  int connections = kDefaultMaxConnections;
  std::string warning;
};
ConnectionCapacity connectionCapacity(const GatewayOptions& o);

// Where the gateway's engine for the model writes: logs/<name>.log in the home, the name made
// safe for a file (letters, digits, '.', '_' and '-' kept, the rest '-'), and followed by '-'
// and the first 8 hex digits of its SHA-256 when that changed it or it holds an upper-case
// letter, so that no two models share a log, on a case-insensitive disk either.
std::string engineLogPath(const App& app, const std::string& model);

Json toJSON(const GatewayOptions& o);
Result<GatewayOptions> gatewayOptionsFromJSON(const Json& j);

}  // namespace tarvinel::server
