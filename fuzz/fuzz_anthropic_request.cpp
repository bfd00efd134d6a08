// A Messages request as the gateway reads it: whenever the one-pass reading writes the engine's
// request, the whole reading takes the body too and writes an equal one, for the same model.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_support.h"
#include "server/anthropic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  std::string_view body = fuzz::asText(data, size);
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
