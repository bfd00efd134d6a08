// The Ollama API's shapes in front of the library: its error envelope, the version, and the
// lists of registered (/api/tags) and loaded (/api/ps) models.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "server/dialect.h"
#include "server/engine_pool.h"
#include "server/registry_watch.h"

namespace tarvinel::server::ollama {

// {"error":"…"}, with the HTTP status beside it.
std::string errorBody(std::string_view message);
// {"version":"…"}: this program's.
std::string versionBody();

// The registered models with each folder's size and its digest: it reads the disk (the sizes
// as remembered against each folder's time), so it runs off the gateway's loop.
std::string tagsBody(const App& app, const RegistrySnapshot& registry);
// The loaded models, each with its estimate as size and size_vram (memory is one on these
// Macs) and when it unloads. Reads each one's digest: off the loop too.
std::string psBody(const std::vector<EnginePool::Loaded>& loaded, const RegistrySnapshot& registry);

// What /api/show tells of a model: its details, model_info (config.json's members, each named
// with the model type in front, as Ollama names its architecture's) and capabilities
// ("completion"; "tools" when its chat template speaks of tools; "vision" when config.json has
// a vision_config). Reads the model's folder: off the loop.
std::string showBody(const RegistrySnapshot::Listed& listed);

// /api/chat's request as the engine's chat completion, with what the gateway reads beside it:
// the keep-alive in Ollama's forms (a duration, seconds, 0 for at once, negative for never),
// whether to stream (the default), and the options an engine cannot take per request, which
// are ignored. A request that cannot be asked fails with the 400's message, naming the member.
// What the client asked for, and so what the answer holds: a message (chat), a response
// (generate), or a response to a prompt as given (generate's raw, the engine's completions).
enum class Shape { Chat, Generate, GenerateRaw };

struct ChatAsk {
  std::string model;
  Shape shape = Shape::Chat;
  std::string path = "/v1/chat/completions";  // the engine's
  Json chat;
  bool loadOnly = false;  // generate without a prompt: the model is loaded (or unloaded), no more
  std::optional<std::optional<Clock::duration>> keepAlive;
  bool stream = true;
  std::vector<std::string> ignored;
};
Result<ChatAsk> chatRequest(const Json& request);
// The common chat (a model, a conversation of text with its system turns, and whether to stream)
// read and written in one pass, as a stream's first line waits on it; nullopt for any other,
// which chatRequest reads whole. Whenever it answers, chatRequest of the same body gives an
// equal request.
std::optional<PlainChat> plainChatRequest(std::string_view body);
// /api/generate's likewise: prompt, system, images, raw, and what chat reads too.
Result<ChatAsk> generateRequest(const Json& request);

// The engine's answer as Ollama's: one object, or streamed one per line (application/x-ndjson),
// the last with done, done_reason, the counts from the engine's usage and the durations in
// nanoseconds as the gateway measured them from began.
std::unique_ptr<AnswerTranslation> chatAnswer(std::string model, Clock::time_point began, Shape shape = Shape::Chat);
// What a preload or an unload answers (done_reason "load" or "unload").
std::string loadedBody(const std::string& model, bool unloaded);

}  // namespace tarvinel::server::ollama
