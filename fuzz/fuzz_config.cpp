// config.json as every command reads it, and the record written back.
#include "core/json.h"
#include "fuzz_support.h"
#include "home/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  auto parsed = parseJSON(fuzz::asText(data, size));
  if (!parsed) return 0;
  if (auto config = configFromJSON(*parsed)) {
    // What is written back reads back the same.
    auto again = configFromJSON(*parseJSON(encodeJSON(toJSON(*config))));
    if (!again || encodeJSON(toJSON(*again)) != encodeJSON(toJSON(*config))) __builtin_trap();
  }
  return 0;
}
