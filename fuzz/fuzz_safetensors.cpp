// A safetensors file as validateWeights reads it: the length prefix, the JSON header and the
// bounds of every tensor against the file's size.
#include "fuzz_support.h"
#include "library/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  const std::string path = fuzz::scratch() + "/model.safetensors";
  fuzz::writeBytes(path, fuzz::asText(data, size));
  (void)library::validateWeights(path);
  return 0;
}
