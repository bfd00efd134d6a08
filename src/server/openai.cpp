/*
 * Builds the JSON of the gateway's own answers: errors, and the model list in the OpenAI and
 * Anthropic shapes. Both lists walk the snapshot's map, so models come in name order, and
 * registry.models must not be null.
 */
#include "server/openai.h"

#include "core/json.h"
#include "core/text.h"

namespace tarvinel::server {

namespace {

constexpr std::size_t kMaxEchoedName = 256;

}  // namespace

std::string openAIError(const std::string& message, const std::string& type, const std::string& code) {
  Json error{{"message", message}, {"type", type}, {"code", code.empty() ? Json(nullptr) : Json(code)}};
  return encodeJSON(Json{{"error", error}}, false);
}

std::string modelList(const RegistrySnapshot& registry) {
  Json data = Json::array();
  for (const auto& [name, listed] : *registry.models) {
    data.push_back(Json{{"id", name}, {"object", "model"}, {"created", listed.created}, {"owned_by", "tarvinel"}});
  }
  return encodeJSON(Json{{"object", "list"}, {"data", data}}, false);
}

std::string anthropicModelList(const RegistrySnapshot& registry) {
  Json data = Json::array();
  for (const auto& [name, listed] : *registry.models) {
    auto created = std::chrono::system_clock::time_point(std::chrono::seconds(listed.created));
    data.push_back(
        Json{{"type", "model"}, {"id", name}, {"display_name", name}, {"created_at", formatTimeRFC3339(created)}});
  }
  // The ids come from the ends of the list just built; with no models both are null.
  Json first = data.empty() ? Json(nullptr) : data.front()["id"];
  Json last = data.empty() ? Json(nullptr) : data.back()["id"];
  return encodeJSON(Json{{"data", data}, {"has_more", false}, {"first_id", first}, {"last_id", last}}, false);
}

std::string echoedName(const std::string& name) {
  if (name.size() <= kMaxEchoedName) return name;
  std::size_t end = 0;
  // Steps by whole characters while the end stays within 256 bytes. With three-byte characters it
  // stops at 255, since 258 is too far. The ellipsis is added on top of that limit.
  for (std::size_t next; (next = end + runeLength(name, end)) <= kMaxEchoedName;) end = next;
  return name.substr(0, end) + "\u2026";
}

}  // namespace tarvinel::server
