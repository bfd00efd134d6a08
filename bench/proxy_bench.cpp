// The gateway beside nginx when the proxy is the bottleneck: the stand-in engine answers at once
// (no delay between its events), so what a stream costs is what the proxy spends on it. In one
// run, in paired rounds that take turns at going first:
// - 64 streams at a time to one model;
// - 256 at a time spread over four models of 64 slots each (`--parallel 64`: the most a model
//   takes at once), nginx routing each by a path of its own to that model's engine, the gateway
//   by the model the body names.
// Figures: the gap (gateway minus nginx) in the median time to the first byte, round by round,
// its median and middle half; streams per second; each proxy's own CPU time per stream.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/text.h"
#include "home/config.h"
#include "model_fixtures.h"
#include "nginx_peer.h"
#include "server_fixtures.h"
#include "stream_rounds.h"

namespace {

namespace fs = std::filesystem;
using bench::cpuNs;
using bench::percentile;
using bench::Round;
using bench::StreamAsk;
using tarvinel::strprintf;

const std::vector<std::string> kModels = {"tiny", "m1", "m2", "m3"};

std::string body(const std::string& model) {
  return R"({"model":")" + model + R"(","stream":true,"messages":[{"role":"user","content":"hello"}]})";
}

void registerModels(const tarvinel::testing::ServerHome& h) {
  tarvinel::App app;
  app.Home = h.home;
  auto done = tarvinel::editConfig(app, [&](tarvinel::Config& c) -> tarvinel::Result<void> {
    for (std::size_t i = 1; i < kModels.size(); ++i) {
      std::string dir = tarvinel::testing::writeModelFolder(h.tmp / ("models/" + kModels[i]));
      c.Models[kModels[i]] = tarvinel::Model{kModels[i], dir, "qwen3"};
    }
    return {};
  });
  if (!done) std::printf("cannot register the models: %s\n", done.error().text().c_str());
}

int enginePort(const tarvinel::testing::ServerHome& h, const std::string& model) {
  std::smatch m;
  std::string log = tarvinel::testing::readFile(h.home + "/logs/" + model + ".log");
  if (!std::regex_search(log, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) return -1;
  return std::stoi(m[1]);
}

double median(const Round& r) {
  std::vector<double> first;
  for (const auto& s : r.samples) first.push_back(s.firstMs);
  return percentile(first, 0.5);
}

struct Load {
  int concurrency, models, total, rounds;
};

// Paired rounds of direct, nginx and the gateway at one load; prints its figures.
void measure(const Load& load, const std::vector<std::vector<StreamAsk>>& asks, const int pids[3]) {
  const char* names[3] = {"direct", "nginx", "gateway"};
  Round all[3];
  double cpu[3] = {0, 0, 0};
  std::vector<double> gaps;
  for (int rep = 0; rep < load.rounds; ++rep) {
    double first[3] = {0, 0, 0};
    const int order[2][3] = {{0, 1, 2}, {0, 2, 1}};
    for (int i : order[rep % 2]) {
      const double before = pids[i] ? cpuNs(pids[i], i == 1) : 0;
      Round r = bench::runRound(asks[static_cast<std::size_t>(i)], load.concurrency, load.total / load.rounds);
      if (pids[i]) cpu[i] += cpuNs(pids[i], i == 1) - before;
      first[i] = median(r);
      all[i].samples.insert(all[i].samples.end(), r.samples.begin(), r.samples.end());
      all[i].seconds += r.seconds;
      all[i].failed += r.failed;
    }
    gaps.push_back(first[2] - first[1]);
  }
  std::printf("%d at a time over %d model%s (%d slots each), %d streams each:\n", load.concurrency, load.models,
              load.models == 1 ? "" : "s", 64, load.total);
  double perSecond[3], perStream[3];
  for (int i = 0; i < 3; ++i) {
    perSecond[i] = static_cast<double>(all[i].samples.size()) / all[i].seconds;
    perStream[i] = cpu[i] / 1000 / std::max<double>(static_cast<double>(all[i].samples.size()), 1);
    std::printf("  %-8s first byte %6.2f ms   %8.1f streams/s", names[i], median(all[i]), perSecond[i]);
    if (pids[i]) std::printf("   CPU %5.1f us a stream", perStream[i]);
    if (all[i].failed) std::printf("   (%d failed)", all[i].failed);
    std::printf("\n");
  }
  const auto ahead = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g <= 0; });
  std::printf(
      "  gateway minus nginx, first byte, over %zu paired rounds: median %+.3f ms (middle half %+.3f to %+.3f), "
      "gateway level or ahead in %td (goal: median at most 0)\n",
      gaps.size(), percentile(gaps, 0.5), percentile(gaps, 0.25), percentile(gaps, 0.75), ahead);
  std::printf(
      "  streams/s: gateway %.2f x nginx (goal: at least 1); CPU a stream: gateway %.2f x nginx (goal: at most 1)\n",
      perSecond[2] / perSecond[1], perStream[2] / perStream[1]);
}

}  // namespace

int main() {
  tarvinel::testing::ServerHome home({"--memory-gib", "64"});
  registerModels(home);
  bench::raiseOpenFiles(16384);
  auto env = home.env;
  env["TARVINEL_ENGINE_TOKEN_DELAY"] = "0";
  auto gateway =
      tarvinel::testing::startTarvinel({"serve", "--all", "--port", home.portText(), "--keep-alive", "-1", "--parallel",
                                        "64", "--queue", "4096", "--batch", "64", "--max-loaded", "0"},
                                       home.tmp.path(), env);
  const std::string gatewayUrl = strprintf("http://127.0.0.1:%d/v1/chat/completions", home.port);
  std::vector<int> ports;
  for (const auto& model : kModels) {
    StreamAsk ask{gatewayUrl, body(model)};
    if (!tarvinel::testing::eventually([&] { return bench::runRound(ask, 1, 1).failed == 0; })) {
      std::printf("the gateway did not serve %s\n", model.c_str());
      return 1;
    }
    ports.push_back(enginePort(home, model));
    if (ports.back() < 0) {
      std::printf("no engine port in the log of %s\n", model.c_str());
      return 1;
    }
  }
  std::vector<std::pair<std::string, int>> routes;
  for (std::size_t m = 0; m < kModels.size(); ++m) routes.emplace_back("/" + kModels[m] + "/", ports[m]);
  bench::Nginx nginx(home.tmp / "nginx", routes);
  const std::string nginxBase = strprintf("http://127.0.0.1:%d/", nginx.port());
  if (!tarvinel::testing::eventually([&] {
        return bench::runRound(StreamAsk{nginxBase + "tiny/v1/chat/completions", body("tiny")}, 1, 1).failed == 0;
      })) {
    std::printf("nginx did not answer\n");
    return 1;
  }
  std::printf(
      "Streams from the stand-in engine with no delay between its events, so that the proxy is the bottleneck (the\n"
      "client, the engines and both proxies on this machine; one client, libcurl's multi interface on one thread):\n");
  const int pids[3] = {0, nginx.pid(), gateway->pid()};
  for (const Load& load : {Load{64, 1, 6400, 16}, Load{256, 4, 12800, 16}}) {
    std::vector<std::vector<StreamAsk>> asks(3);
    for (int m = 0; m < load.models; ++m) {
      const std::string& model = kModels[static_cast<std::size_t>(m)];
      asks[0].push_back(
          {strprintf("http://127.0.0.1:%d/v1/chat/completions", ports[static_cast<std::size_t>(m)]), body(model)});
      asks[1].push_back({nginxBase + model + "/v1/chat/completions", body(model)});
      asks[2].push_back({gatewayUrl, body(model)});
    }
    measure(load, asks, pids);
  }
  gateway->signal(SIGINT);
  gateway->wait();
  return 0;
}
