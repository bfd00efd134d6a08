// The progress line people see on a terminal during a pull: one line on standard error, redrawn
// in place with bytes, percent, rate and time left, and cleared at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace tarvinel::cli {

class TerminalProgress {
 public:
  explicit TerminalProgress(std::ostream& err) : err_(err) {}
  ~TerminalProgress() { clear(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void report(std::int64_t done, std::int64_t total);
  void clear();
  // The text of one report, given the rate in bytes per second (0 when not known yet).
  static std::string line(std::int64_t done, std::int64_t total, double bytesPerSecond);

 private:
  std::ostream& err_;
  std::mutex mu_;
  bool drawn_ = false;
  std::int64_t firstDone_ = -1;
  std::chrono::steady_clock::time_point firstAt_;
};

}  // namespace tarvinel::cli
