// The managed server as a client sees it, and what serve uses when it is not told otherwise.
// Plain values; the operations are server/control.h's and server/spec.h's.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvinel::records {

struct Status {
  bool Running = false;
  bool Ready = false;
  std::string Model;
  std::string Endpoint;
  int PID = 0;
  std::optional<std::chrono::system_clock::time_point> Started;  // unset: the zero time
  std::string Error;  // set only by clients, for an answer they could not read
  // Set only by clients, when no server answers but the engine of an earlier supervisor (killed
  // before it could stop it) is still running; stop ends it.
  int OrphanPID = 0;
  // While the gateway serves the whole library: the models whose engines are loaded.
  std::optional<std::vector<std::string>> Gateway;

  bool operator==(const Status&) const = default;

  // Whether the model's engine runs: the one model served, or one the gateway has loaded.
  bool serves(const std::string& name) const {
    if (!Running) return false;
    if (Model == name) return true;
    return Gateway && std::find(Gateway->begin(), Gateway->end(), name) != Gateway->end();
  }
};

// The CLI's flag defaults and the dashboard's start.
inline constexpr int kDefaultPort = 8011;
inline constexpr int kDefaultContext = 8192;
inline constexpr int kDefaultBatch = 4;
inline constexpr double kDefaultKVGB = 1;

// The engine's OpenAI-style base URL on the port: "http://127.0.0.1:<port>/v1".
std::string endpointFor(int port);

}  // namespace tarvinel::records
