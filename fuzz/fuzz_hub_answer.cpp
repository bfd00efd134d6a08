// The hub's answer about a repository's revision, as inspection reads it.
#include "fuzz_support.h"
#include "hub/hub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  (void)hub::internal::parseRepositoryInfo(fuzz::asText(data, size));
  return 0;
}
