// A resumed download's Content-Range against the bytes already kept and the signed size. The
// first 16 bytes choose those two numbers; the rest is the header.
#include <cstring>

#include "fuzz_support.h"
#include "releases/downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvinel;
  if (size < 16) return 0;
  std::int64_t have = 0, total = 0;
  std::memcpy(&have, data, 8);
  std::memcpy(&total, data + 8, 8);
  std::string header(fuzz::asText(data + 16, size - 16));
  std::int64_t first = 0, last = 0, length = 0;
  bool parsed = releases::internal::parseContentRange(header, first, last, length);
  if (total >= 1 && total <= releases::kMaxArtifactSize && have >= 0 && have < total) {
    bool ok = releases::internal::resumesAt(header, have, total);
    if (ok && !(parsed && first == have && length == total)) __builtin_trap();
  }
  return 0;
}
