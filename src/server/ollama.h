// The Ollama API's shapes in front of the library: its error envelope, the version, and the
// lists of registered (/api/tags) and loaded (/api/ps) models.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "home/app.h"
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

}  // namespace tarvinel::server::ollama
