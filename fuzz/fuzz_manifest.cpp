// The release envelope and its verification with the development key, and the manifest reader
// behind the signature (which a fuzzer cannot forge its way to).
#include "core/json.h"
#include "fuzz_support.h"
#include "releases/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  auto text = fuzz::asText(data, size);
  (void)releases::verifyRelease(text, TARVINEL_FUZZ_PUBLIC_KEY);
  if (auto parsed = parseJSON(text)) {
    if (auto release = releases::releaseFromJSON(*parsed)) {
      (void)encodeJSON(releases::toJSON(*release));
      for (const auto& m : release->Models) (void)releases::modelBytes(m);
    }
  }
  return 0;
}
