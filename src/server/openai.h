// The OpenAI shapes the gateway answers in that are its own: errors and the model list.
#pragma once

#include <string>

#include "server/registry_watch.h"

namespace tarvinel::server {

// The error answer: {"error":{"message","type","code"}}; code null when empty.
std::string openAIError(const std::string& message, const std::string& type, const std::string& code);

// GET /v1/models: every registered model, created when its folder last changed.
std::string modelList(const RegistrySnapshot& registry);
// The same in the Anthropic Models API's shape: {"data":[{"type":"model","id","display_name",
// "created_at"}],"has_more":false,"first_id","last_id"}.
std::string anthropicModelList(const RegistrySnapshot& registry);

// The most of a model name an answer repeats: 256 bytes, cut where a character ends, then "…".
std::string echoedName(const std::string& name);

}  // namespace tarvinel::server
