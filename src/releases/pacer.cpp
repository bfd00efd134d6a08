#include "releases/pacer.h"

#include <cmath>

namespace tarvinel::releases {

Result<void> Pacer::sent(const Context& ctx, std::int64_t bytes) {
  sent_ += bytes;
  if (bytesPerSecond_ <= 0) return {};
  auto due = std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(1e9 * static_cast<double>(sent_) / bytesPerSecond_)));
  auto elapsed = Clock::now() - started_;
  if (due > elapsed) return ctx.sleep(due - elapsed);
  return {};
}

}  // namespace tarvinel::releases
