// A runtime archive unpacked into a fresh folder: whatever the bytes, nothing may be written
// outside it.
#include <filesystem>

#include "fuzz_support.h"
#include "releases/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  namespace fs = std::filesystem;
  fuzz::clearScratch();
  const std::string archive = fuzz::scratch() + "/runtime.tar.gz";
  const std::string out = fuzz::scratch() + "/out";
  fs::create_directory(out);
  fuzz::writeBytes(archive, fuzz::asText(data, size));
  (void)releases::extractRuntime(archive, out);
  // Only the archive and the destination may exist in the scratch folder.
  for (const auto& e : fs::directory_iterator(fuzz::scratch())) {
    if (e.path() != archive && e.path() != out) __builtin_trap();
  }
  return 0;
}
