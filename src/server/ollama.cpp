/*
 * Builds JSON bodies in Ollama's shapes from the registry snapshot, the engine pool's list and the
 * model folders on disk. The two listings, tagsBody() and psBody(), make one entry per model
 * through shared helpers for digest, time and details, while showBody() reads a single folder's
 * configuration and templates. No state is kept between calls. A configuration or template file
 * that cannot be read leaves showBody() with less to tell instead of failing it.
 */
#include "server/ollama.h"

#include "core/build_info.h"
#include "core/json.h"
#include "core/text.h"
#include "library/sizes.h"
#include "platform/files.h"
#include "releases/verify.h"

namespace tarvinel::server::ollama {

namespace {

// Ollama writes a digest as its hexadecimal digits alone.
std::string bareDigest(const std::string& path) {
  // The prefix is 7 characters long; a digest without it goes out unchanged.
  std::string digest = releases::modelDigest(path);
  return digest.starts_with("sha256:") ? digest.substr(7) : digest;
}

std::string timeOf(std::int64_t seconds) {
  return formatTimeRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// What the library knows of a model's kind; what it does not, empty.
Json details(const tarvinel::Model& m) {
  // A model without a type gets an empty families list, not a list of one empty string.
  return Json{{"parent_model", ""},   {"format", "safetensors"},
              {"family", m.Type},     {"families", m.Type.empty() ? Json::array() : Json::array({m.Type})},
              {"parameter_size", ""}, {"quantization_level", ""}};
}

}  // namespace

std::string errorBody(std::string_view message) { return Json{{"error", std::string(message)}}.dump(); }

std::string versionBody() { return Json{{"version", std::string(buildVersion())}}.dump(); }

std::string tagsBody(const App& app, const RegistrySnapshot& registry) {
  std::vector<std::string> folders;
  for (const auto& [name, listed] : *registry.models) folders.push_back(listed.model.Path);
  // The sizes are matched to models by position, so both loops must walk the map alike: skipping a
  // model in only one of them would give later models another's size.
  auto sizes = library::folderSizes(app, folders);
  Json models = Json::array();
  std::size_t i = 0;
  for (const auto& [name, listed] : *registry.models) {
    models.push_back(Json{{"name", name},
                          {"model", name},
                          {"modified_at", timeOf(listed.created)},
                          {"size", sizes[i++].value_or(0)},
                          {"digest", bareDigest(listed.model.Path)},
                          {"details", details(listed.model)}});
  }
  return encodeJSON(Json{{"models", std::move(models)}}, false);
}

std::string showBody(const RegistrySnapshot::Listed& listed) {
  const tarvinel::Model& m = listed.model;
  // Stays an empty object unless the file parses as one, so the lookups and the loop below need no
  // further checks.
  Json config = Json::object();
  if (auto text = platform::readFileBeneath(m.Path, "config.json"); text) {
    if (auto parsed = parseJSON(*text); parsed && parsed->is_object()) config = std::move(*parsed);
  }
  const Json& typeMember = jsonMember(config, "model_type");
  std::string type = typeMember.is_string() ? typeMember.get<std::string>() : m.Type;
  Json info{{"general.architecture", type}};
  // With the type llama, hidden_size becomes llama.hidden_size; a nested value goes whole under
  // its one prefixed key.
  for (const auto& [key, value] : config.items()) info[type + "." + key] = value;
  // The template is tokenizer_config.json's chat_template (one text, or named ones), or the
  // chat_template.jinja that newer folders carry beside it.
  std::string templates;
  if (auto text = platform::readFileBeneath(m.Path, "tokenizer_config.json"); text) {
    if (auto parsed = parseJSON(*text)) {
      const Json& t = jsonMember(*parsed, "chat_template");
      if (t.is_string()) templates = t.get<std::string>();
      // Named templates are kept as their JSON text, which is enough for the search below.
      if (t.is_array()) templates = t.dump();
    }
  }
  if (auto jinja = platform::readFileBeneath(m.Path, "chat_template.jinja"); jinja) templates += *jinja;
  Json capabilities = Json::array({"completion"});
  if (templates.find("tools") != std::string::npos) capabilities.push_back("tools");
  if (config.contains("vision_config")) capabilities.push_back("vision");
  return encodeJSON(Json{{"details", details(m)},
                         {"model_info", std::move(info)},
                         {"capabilities", std::move(capabilities)},
                         {"modified_at", timeOf(listed.created)}},
                    false);
}

std::string psBody(const std::vector<EnginePool::Loaded>& loaded, const RegistrySnapshot& registry) {
  // unloadsAt is a Clock time, not a calendar one, so the time left is added to the system clock:
  // 300 seconds left at 12:00:00 gives 12:05:00.
  const auto steadyNow = Clock::now();
  const auto now = std::chrono::system_clock::now();
  Json models = Json::array();
  for (const auto& l : loaded) {
    const auto* listed = registry.find(l.name);
    // The digest and details come from the registry entry, so a model no longer registered cannot
    // be listed.
    if (!listed || !l.ready) continue;
    // Go's zero time, as Ollama gives a model with no unload planned (one answering requests).
    std::string expires = "0001-01-01T00:00:00Z";
    if (l.unloadsAt) {
      expires = formatTimeRFC3339(
          now + std::chrono::duration_cast<std::chrono::system_clock::duration>(*l.unloadsAt - steadyNow));
    }
    models.push_back(Json{{"name", l.name},
                          {"model", l.name},
                          {"size", l.estimate},
                          {"digest", bareDigest(listed->model.Path)},
                          {"details", details(listed->model)},
                          {"expires_at", expires},
                          {"size_vram", l.estimate}});
  }
  return encodeJSON(Json{{"models", std::move(models)}}, false);
}

}  // namespace tarvinel::server::ollama
