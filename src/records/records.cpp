/*
 * Adds up a model's file sizes and formats the loopback base URL for a port.
 */
#include <cstdint>

#include "core/format.h"
#include "records/release.h"
#include "records/server_status.h"

namespace tarvinel {

std::int64_t records::ModelRelease::Bytes() const {
  std::int64_t total = 0;
  for (const auto& f : Files) {
    // Sizes of INT64_MAX and 1 give INT64_MAX, not a wrapped negative total.
    if (__builtin_add_overflow(total, f.Size, &total)) return INT64_MAX;
  }
  return total;
}

std::string records::endpointFor(int port) { return strprintf("http://127.0.0.1:%d/v1", port); }

}  // namespace tarvinel
