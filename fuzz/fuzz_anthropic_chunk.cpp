// A chunk of an engine's stream as the Messages translation reads it: whenever the one-pass
// reading answers, the whole reading takes the chunk too and finds the same text and finish.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_support.h"
#include "server/anthropic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  std::string_view chunk = fuzz::asText(data, size);
  auto quick = server::anthropic::plainDelta(chunk);
  if (!quick) return 0;
  auto parsed = parseJSON(chunk);
  if (!parsed || !parsed->is_object()) __builtin_trap();
  std::string text, finish;
  const Json& choices = jsonMember(*parsed, "choices");
  if (choices.is_array() && !choices.empty()) {
    const Json& content = jsonMember(jsonMember(choices[0], "delta"), "content");
    if (content.is_string()) text = content;
    const Json& f = jsonMember(choices[0], "finish_reason");
    if (!f.is_null() && !f.is_string()) __builtin_trap();
    if (f.is_string()) finish = f;
  }
  std::string quickText = quick->text.empty() ? "" : nlohmann::json::parse(quick->text).get<std::string>();
  if (quickText != text || std::string(quick->finish) != finish) __builtin_trap();
  return 0;
}
