// One model served by several Macs through the runtime's own distributed mode: what a runtime
// says it can do, and how one rank of such a model is started (its command line, its
// environment and the hostfile that tells it where its neighbours are).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "server/spec.h"

namespace tarvinel::server {

// What `tarvinel-engine --capabilities` answered: the backends and modes of its distributed
// mode, or none for a runtime that serves from one Mac only.
struct EngineCapabilities {
  std::vector<std::string> Backends;  // "ring"
  std::vector<std::string> Modes;     // "pipeline", "tensor"
  bool distributed() const { return !Backends.empty() && !Modes.empty(); }
  bool operator==(const EngineCapabilities&) const = default;
};

// The answer's first line: {"distributed":{"backends":[…],"modes":[…]}}. Anything else (no
// JSON, another shape, a name that is not a string) is a runtime for one Mac.
EngineCapabilities parseCapabilities(std::string_view output);

// Asks the engine, at most once per installed engine (its path and the file's stamp): a
// non-zero exit, an unknown flag, output that is not the answer or no answer within the time
// (5 s by default) all mean a runtime for one Mac.
EngineCapabilities engineCapabilities(const Context& ctx, const std::string& engine,
                                      Clock::duration within = std::chrono::seconds(5));

// One rank of a model split over several Macs, in the runtime's own words.
struct RankSpec {
  ServeSpec Serve;       // the model by its cluster name, this rank's share of the KV budget
  std::string Mode;      // "pipeline" or "tensor"
  int Rank = 0;          // 0 is the head: the one that answers HTTP
  std::string Hostfile;  // <home>/clusters/<cluster>/hostfile-rank<r>.json

  // The engine's command line after its path: the serve arguments, without --host and --port
  // for ranks past the head, and --distributed <mode>.
  std::vector<std::string> args() const;
  // The entries the rank's environment gains: MLX_RANK and MLX_HOSTFILE.
  std::vector<std::string> env() const;
};

// The hostfile of a ring: one list of "ip:port" a rank, in rank order.
std::string hostfileText(const std::vector<std::vector<std::string>>& hosts);
// Writes it at path, mode 0600, its folder made 0700 when it is not there.
Result<void> writeHostfile(const std::string& path, const std::vector<std::vector<std::string>>& hosts);

}  // namespace tarvinel::server
