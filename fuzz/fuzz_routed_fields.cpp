// A request body as the gateway reads it to route it: whenever the quick reading names a model,
// the full reading takes the body too, with the same model and no keep-alive.
#include "fuzz_support.h"
#include "server/routed_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel::server;
  std::string_view body = tarvinel::fuzz::asText(data, size);
  auto quick = internal::plainModel(body);
  auto full = internal::parsedFields(body);
  if (quick) {
    if (!full || !full->model || !full->model->is_string() || full->keepAlive) __builtin_trap();
    if (full->model->get_ref<const std::string&>() != *quick) __builtin_trap();
  }
  // What the gateway routes by is the full reading's, whichever answered.
  auto routed = routedFields(body);
  if (routed.has_value() != full.has_value()) __builtin_trap();
  if (routed && (routed->model != full->model || routed->keepAlive != full->keepAlive)) __builtin_trap();
  return 0;
}
