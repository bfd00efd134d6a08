// Progress of pulls: the line people see on a terminal (one line on standard error, redrawn in
// place with bytes, percent, rate and time left, cleared at the end), and the reporting shared by
// pull and hf pull.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "cli/command.h"
#include "core/error.h"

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

namespace tarvinel::cli {

// The flag checks that pull and hf pull make before any work.
Result<void> checkPullFlags(double limitMbps, const std::string& progress, int connections);

// How a pull reports progress: JSON lines on standard output with --progress json, the terminal
// line on standard error when that is a terminal, otherwise nothing.
struct PullReporter {
  std::function<void(std::int64_t, std::int64_t)> callback;  // empty: no reports
  std::shared_ptr<TerminalProgress> display;
  // Clears the terminal line, if one was drawn.
  void finish() const {
    if (display) display->clear();
  }
};
PullReporter pullReporter(Streams& streams, const std::string& progress);

// After a pull, for a person at a terminal (standard error is one, no --progress): the line
// that says how to serve what was pulled. Scripts see nothing.
void suggestServe(Streams& streams, const std::string& progress, const std::string& model);

}  // namespace tarvinel::cli
