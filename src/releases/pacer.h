// The bandwidth limit of a transfer.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace tarvinel::releases {

// Holds transfers to a limit in megabits per second (0: none): after each piece it sleeps
// until the average rate since start() is no more than the limit, waking early when the
// context ends. Several transfers may share one pacer; the limit then holds for their sum.
class Pacer {
 public:
  explicit Pacer(double limitMbps) : bytesPerSecond_(limitMbps * 1e6 / 8) { start(); }
  void start() {
    std::lock_guard lock(mu_);
    started_ = Clock::now();
    sent_ = 0;
  }
  Result<void> sent(const Context& ctx, std::int64_t bytes);

 private:
  double bytesPerSecond_;
  std::mutex mu_;
  std::int64_t sent_ = 0;
  Clock::time_point started_;
};

}  // namespace tarvinel::releases
