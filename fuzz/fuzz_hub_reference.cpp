// What a user types after hf inspect or hf pull: ids, "id@revision" and hub links.
#include "fuzz_support.h"
#include "hub/hub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  auto text = fuzz::asText(data, size);
  if (auto ref = hub::parseHFReference(text)) {
    (void)hub::hfName(ref->Repository);
    (void)hub::internal::pathEscape(ref->Revision);
  }
  (void)hub::internal::queryEscape(text);
  return 0;
}
