/*
 * Reads what an engine says of its distributed mode, and turns a rank's spec into the arguments,
 * environment entries and hostfile it is started with. Capability answers are kept for the life of
 * the process in one map under a mutex; the rest holds no state. A failed or unreadable answer
 * becomes an empty EngineCapabilities, not an error.
 */
#include "server/distributed.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/json.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarvinel::server {

namespace {

// All or nothing: one element that is not a string discards the whole list, while an empty array
// gives an empty list.
std::optional<std::vector<std::string>> names(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

EngineCapabilities parseCapabilities(std::string_view output) {
  // Without a newline, find gives npos and the whole output is taken as the line.
  const std::string_view line = output.substr(0, output.find('\n'));
  auto parsed = parseJSON(line);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("distributed");
  if (it == parsed->end() || !it->is_object()) return {};
  auto backends = it->contains("backends") ? names((*it)["backends"]) : std::nullopt;
  auto modes = it->contains("modes") ? names((*it)["modes"]) : std::nullopt;
  if (!backends || !modes) return {};
  return {std::move(*backends), std::move(*modes)};
}

EngineCapabilities engineCapabilities(const Context& ctx, const std::string& engine, Clock::duration within) {
  // Asked once per engine file: a runtime installed over it is another file, with another stamp.
  static std::mutex mu;
  static std::map<std::string, EngineCapabilities> known;
  auto stamp = platform::pathStamp(engine);
  if (!stamp) return {};
  const std::string key = engine + '\n' + std::to_string(stamp->device) + ':' + std::to_string(stamp->inode) + ':' +
                          std::to_string(stamp->size) + ':' + std::to_string(stamp->modifiedNs);
  {
    // The lock is let go before the engine runs, so a slow one does not hold up other lookups. Two
    // threads that miss together may both run it; the later answer replaces the earlier.
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  EngineCapabilities answer;
  auto run = platform::runProcess(ctx.withTimeout(within), {engine, {"--capabilities"}});
  if (run && run->ok()) answer = parseCapabilities(run->out);
  // A run the caller's own context ended says nothing about the engine: not remembered.
  if (!run && ctx.done()) return answer;
  std::lock_guard lock(mu);
  // Failures are stored too: after a non-zero exit or a run that outlasted within, the empty
  // answer stands until the file's stamp changes.
  known[key] = answer;
  return answer;
}

std::vector<std::string> RankSpec::args() const {
  std::vector<std::string> out;
  const std::vector<std::string> serve = Serve.args();
  for (std::size_t i = 0; i < serve.size(); ++i) {
    // Only the head answers HTTP.
    if (Rank > 0 && (serve[i] == "--host" || serve[i] == "--port") && i + 1 < serve.size()) {
      // Steps over the flag, and the loop's own increment over its value: "--host", "h", "--x"
      // leaves "--x".
      ++i;
      continue;
    }
    out.push_back(serve[i]);
  }
  out.push_back("--distributed");
  out.push_back(Mode);
  return out;
}

std::vector<std::string> RankSpec::env() const {
  return {"MLX_RANK=" + std::to_string(Rank), "MLX_HOSTFILE=" + Hostfile};
}

std::string hostfileText(const std::vector<std::vector<std::string>>& hosts) {
  Json list = Json::array();
  for (const auto& rank : hosts) list.push_back(Json(rank));
  return encodeJSON(list, false) + "\n";
}

Result<void> writeHostfile(const std::string& path, const std::vector<std::vector<std::string>>& hosts) {
  if (auto made = platform::mkdirAll(platform::dirName(path), 0700); !made) return made;
  return platform::atomicWrite(path, hostfileText(hosts), 0600);
}

}  // namespace tarvinel::server
