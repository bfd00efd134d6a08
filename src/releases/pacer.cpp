/*
 * Turns the bytes counted so far into the time they are due at the limit, and sleeps until then.
 */
#include "releases/pacer.h"

#include <cmath>

namespace tarvinel::releases {

Result<void> Pacer::sent(const Context& ctx, std::int64_t bytes) {
  if (bytesPerSecond_ <= 0) return {};
  Clock::time_point dueAt;
  {
    std::lock_guard lock(mu_);
    sent_ += bytes;
    // At 8 Mbps, 1,000,000 bytes a second, 500,000 bytes are due 0.5 s after the start.
    dueAt = started_ + std::chrono::nanoseconds(
                           static_cast<std::int64_t>(std::trunc(1e9 * static_cast<double>(sent_) / bytesPerSecond_)));
  }
  auto now = Clock::now();
  // Sleeps without the lock, so that transfers sharing the pacer can still count their bytes.
  if (dueAt > now) return ctx.sleep(dueAt - now);
  return {};
}

}  // namespace tarvinel::releases
