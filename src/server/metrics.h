// The gateway's metrics, kept as requests end and engines come and go, and written in the
// Prometheus text format (version 0.0.4).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"

namespace tarvinel::server {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics {
 public:
  // A request for a registered model, in an API dialect ("openai", "anthropic"), has ended with
  // that status (499: the client went first).
  void request(const std::string& model, int code, Clock::duration took, std::optional<Clock::duration> firstByte,
               std::string_view dialect);
  void tokens(const std::string& model, std::int64_t prompt, std::int64_t completion);
  void load(const std::string& model, bool ok, Clock::duration took);
  void unload(const std::string& model, const std::string& reason);

  // What the pool holds now, per model.
  struct Gauges {
    std::map<std::string, std::pair<int, int>> inFlightAndQueued;
    int loaded = 0;
    int connections = 0;  // clients' connections open now
  };
  std::string render(const Gauges& gauges) const;

  struct Histogram {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;  // per bound, not cumulative
    std::uint64_t count = 0;
    double sum = 0;
    void observe(double value);
  };

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> requests_;  // (model, code, dialect)
  std::map<std::string, Histogram> durations_, firstBytes_, loadDurations_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> loads_, unloads_;  // (model, result or reason)
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> tokens_;         // (prompt, completion)
};

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string labelValue(std::string_view value);

// Finds the token counts in an engine's answer as it streams past: the "usage" member of a JSON
// answer, or of any server-sent event (the last streamed chunk carries it). Holds at most
// limit bytes of a JSON answer or of one event.
class UsageScanner {
 public:
  explicit UsageScanner(std::size_t limit = std::size_t(4) << 20) : limit_(limit) {}
  void contentType(std::string_view type) { events_ = type.starts_with("text/event-stream"); }
  void feed(std::string_view piece);
  // The counts found, once the answer is complete: (prompt, completion).
  std::optional<std::pair<std::int64_t, std::int64_t>> finish();

 private:
  void event(std::string_view line);
  std::size_t limit_;
  bool events_ = false;
  bool overflow_ = false;
  std::string held_;
  std::optional<std::pair<std::int64_t, std::int64_t>> found_;
};

}  // namespace tarvinel::server
