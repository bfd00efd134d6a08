/*
 * Draws download progress on a terminal and picks how a pull reports it. A pull first checks its
 * flags, then asks for a reporter, passes its callback to the downloader, and finishes it to wipe
 * the line. The display's state is guarded by a mutex, so reports may come from several threads.
 */
#include "cli/progress_display.h"

#include <cmath>

#include "core/format.h"
#include "core/text.h"
#include "releases/catalog.h"
#include "releases/downloader.h"

namespace tarvinel::cli {

std::string TerminalProgress::line(std::int64_t done, std::int64_t total, double bytesPerSecond) {
  double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
  // Rounded down, so 999 of 1000 bytes shows 99% and 100% waits for the last byte.
  return strprintf("%s / %s  %3.0f%%", byteAmount(static_cast<double>(done)), byteAmount(static_cast<double>(total)),
                   std::floor(percent)) +
         rateAndTimeLeft(done, total, bytesPerSecond);
}

void TerminalProgress::report(std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // The first report sets the baseline, so bytes kept from an earlier run don't inflate the rate:
  // starting at 600 MB and reaching 700 MB after 10 seconds is 10 MB/s, not 70.
  if (firstDone_ < 0) {
    firstDone_ = done;
    firstAt_ = now;
  }
  double seconds = std::chrono::duration<double>(now - firstAt_).count();
  // Too short a span gives a wild rate; 0 means not known yet.
  double rate = seconds > 0.2 ? static_cast<double>(done - firstDone_) / seconds : 0;
  err_ << "\r\033[K" << line(done, total, rate);
  err_.flush();
  drawn_ = true;
}

void TerminalProgress::clear() {
  std::lock_guard lock(mu_);
  // Makes a second call harmless: finish and the destructor both end up here.
  if (!drawn_) return;
  err_ << "\r\033[K";
  err_.flush();
  drawn_ = false;
}

}  // namespace tarvinel::cli

namespace tarvinel::cli {

Result<void> checkPullFlags(double limitMbps, const std::string& progress, int connections) {
  if (limitMbps < 0) return fail(Error("--limit-mbps must be nonnegative"));
  if (connections < 1 || connections > releases::kMaxConnections) {
    return fail(errorf("--connections must be between 1 and %d", releases::kMaxConnections));
  }
  if (!progress.empty() && progress != "json") return fail(Error("--progress must be json"));
  return {};
}

PullReporter pullReporter(Streams& streams, const std::string& progress) {
  PullReporter r;
  if (progress == "json") {
    auto lock = std::make_shared<std::mutex>();
    r.callback = [&streams, lock](std::int64_t done, std::int64_t total) {
      releases::writeProgress(streams.out, *lock, done, total);
    };
  } else if (streams.stderrIsTerminal) {
    r.display = std::make_shared<TerminalProgress>(streams.err);
    r.callback = [display = r.display](std::int64_t done, std::int64_t total) { display->report(done, total); };
  }
  return r;
}

void suggestServe(Streams& streams, const std::string& progress, const std::string& model) {
  if (!streams.stderrIsTerminal || !progress.empty()) return;
  streams.err << "Serve it with: tarvinel serve " << escapeControls(model) << "\n";
}

}  // namespace tarvinel::cli
