// Rounds of streamed requests from one client (libcurl's multi interface on a thread of its
// own), shared by the benchmarks that compare streams: for each stream, the time until its
// first byte, or until a marker first shows in its body, and until its end.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "core/text.h"
#include "platform/http_mux.h"
#include "server_fixtures.h"

namespace bench {

struct Sample {
  double firstMs = 0;
  double totalMs = 0;
};

struct Round {
  std::vector<Sample> samples;
  double seconds = 0;
  int failed = 0;
};

struct StreamAsk {
  std::string url, body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"Accept", "text/event-stream"}};
  // What counts as the first of the answer: its first byte when empty.
  std::string marker;
};

// total streams, at most concurrency at a time, from a client of their own (whose connections
// close when the round ends, so that none outlives it at the server); stream k asks
// asks[k % asks.size()].
inline Round runRound(const std::vector<StreamAsk>& asks, int concurrency, int total) {
  using Clock = std::chrono::steady_clock;
  auto client = std::move(*tarvinel::platform::HttpMux::start());
  tarvinel::platform::HttpMux& mux = *client;
  Round round;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  const auto began = Clock::now();
  struct Seen {
    Clock::time_point at = Clock::now();
    std::optional<Clock::time_point> first;
    std::string body;  // until the marker shows
  };
  std::function<void()> startOne = [&] {
    const StreamAsk& ask = asks[static_cast<std::size_t>(started) % asks.size()];
    auto seen = std::make_shared<Seen>();
    tarvinel::platform::HttpRequest req;
    req.method = "POST";
    req.url = ask.url;
    req.body = ask.body;
    req.headers = ask.headers;
    mux.add(std::move(req),
            {nullptr,
             [&ask, seen](std::string_view piece) {
               if (seen->first) return true;
               if (!ask.marker.empty()) {
                 seen->body.append(piece);
                 if (seen->body.find(ask.marker) == std::string::npos) return true;
               }
               seen->first = Clock::now();
               return true;
             },
             [&, seen](std::optional<tarvinel::Error> error) {
               auto end = Clock::now();
               std::lock_guard lock(mu);
               if (error || !seen->first) {
                 ++round.failed;
               } else {
                 round.samples.push_back({std::chrono::duration<double, std::milli>(*seen->first - seen->at).count(),
                                          std::chrono::duration<double, std::milli>(end - seen->at).count()});
               }
               ++finished;
               if (started < total) {
                 ++started;
                 startOne();
               }
               cv.notify_all();
             }});
  };
  {
    std::lock_guard lock(mu);
    for (; started < std::min(concurrency, total); ++started) startOne();
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished == total; });
  round.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return round;
}

inline Round runRound(const StreamAsk& ask, int concurrency, int total) {
  return runRound(std::vector<StreamAsk>{ask}, concurrency, total);
}

// Time on a CPU of every thread of the process, and of its children when asked (nginx's worker;
// not the gateway's engine), in nanoseconds: the scheduler's own count, exact where the tick
// counts of /proc/PID/stat are 10 ms coarse.
inline double cpuNs(int pid, bool children) {
  double total = 0;
  std::vector<int> pids = {pid};
  std::ifstream list(tarvinel::strprintf("/proc/%d/task/%d/children", pid, pid));
  for (int child; children && list >> child;) pids.push_back(child);
  for (int p : pids) {
    for (const auto& task : std::filesystem::directory_iterator(
             tarvinel::strprintf("/proc/%d/task", p), std::filesystem::directory_options::skip_permission_denied)) {
      std::ifstream stat(task.path() / "schedstat");
      double ns = 0;
      if (stat >> ns) total += ns;
    }
  }
  return total;
}

// The open-file limit raised to n where the hard limit allows, for many clients' connections.
inline void raiseOpenFiles(rlim_t n) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, n);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// serve --all on the home for streams 64 at a time, with the stand-in engine's words 5 ms apart
// and more of them when asked; the open-file limit raised for the clients' connections first.
inline std::unique_ptr<tarvinel::testing::Background> startStreamGateway(const tarvinel::testing::ServerHome& home,
                                                                         int extraWords = 0) {
  raiseOpenFiles(8192);
  auto env = home.env;
  env["TARVINEL_ENGINE_TOKEN_DELAY"] = "0.005";
  if (extraWords > 0) env["TARVINEL_ENGINE_REPLY_WORDS"] = std::to_string(extraWords);
  return tarvinel::testing::startTarvinel({"serve", "--all", "--port", home.portText(), "--keep-alive", "-1",
                                           "--parallel", "64", "--queue", "1024", "--batch", "64"},
                                          home.tmp.path(), env);
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace bench
