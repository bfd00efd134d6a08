// A Messages request, or an Ollama chat, as the gateway reads it: whenever a one-pass reading
// writes the engine's request, the whole reading takes the body too and writes an equal one,
// for the same model.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_support.h"
#include "server/anthropic.h"
#include "server/ollama.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  std::string_view body = fuzz::asText(data, size);
  if (auto chat = server::ollama::plainChatRequest(body)) {
    auto parsed = parseJSON(body);
    if (!parsed) __builtin_trap();
    auto whole = server::ollama::chatRequest(*parsed);
    if (!whole || chat->model != whole->model) __builtin_trap();
    if (nlohmann::json::parse(chat->body) != nlohmann::json::parse(whole->chat.dump())) __builtin_trap();
  }
  auto quick = server::anthropic::plainChatRequest(body);
  if (!quick) return 0;
  auto parsed = parseJSON(body);
  if (!parsed) __builtin_trap();
  auto whole = server::anthropic::chatRequest(*parsed);
  if (!whole) __builtin_trap();
  auto written = nlohmann::json::parse(quick->body, nullptr, false);
  if (written.is_discarded() || written != nlohmann::json::parse(whole->dump())) __builtin_trap();
  if (quick->model != (*whole)["model"].get<std::string>()) __builtin_trap();
  return 0;
}
