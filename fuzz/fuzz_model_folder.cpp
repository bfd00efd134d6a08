// A whole model folder through inspectModel. The input holds three files: two little-endian
// 16-bit lengths, then config.json and model.safetensors.index.json of those lengths, then the
// weights file (an empty index is left out).
#include <filesystem>
#include "fuzz_support.h"

#include "library/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  if (size < 4) return 0;
  std::size_t configSize = data[0] | (std::size_t(data[1]) << 8);
  std::size_t indexSize = data[2] | (std::size_t(data[3]) << 8);
  std::string_view rest = fuzz::asText(data + 4, size - 4);
  if (configSize + indexSize > rest.size()) return 0;
  const std::string dir = fuzz::scratch() + "/model";
  fuzz::clearScratch();
  std::filesystem::create_directory(dir);
  fuzz::writeBytes(dir + "/config.json", rest.substr(0, configSize));
  if (indexSize > 0) fuzz::writeBytes(dir + "/model.safetensors.index.json", rest.substr(configSize, indexSize));
  fuzz::writeBytes(dir + "/model.safetensors", rest.substr(configSize + indexSize));
  fuzz::writeBytes(dir + "/tokenizer.json", "{}");
  (void)library::inspectModel(dir, "");
  (void)library::modelConfigType(rest.substr(0, configSize));
  return 0;
}
