// The bandwidth limit of a transfer.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/error.h"

namespace tarvinel::releases {

// Holds a transfer to a limit in megabits per second (0: none): after each piece it sleeps
// until the average rate since start() is no more than the limit, waking early when the
// context ends.
class Pacer {
 public:
  explicit Pacer(double limitMbps) : bytesPerSecond_(limitMbps * 1e6 / 8) {}
  void start() {
    started_ = Clock::now();
    sent_ = 0;
  }
  Result<void> sent(const Context& ctx, std::int64_t bytes);

 private:
  double bytesPerSecond_;
  std::int64_t sent_ = 0;
  Clock::time_point started_;
};

}  // namespace tarvinel::releases
