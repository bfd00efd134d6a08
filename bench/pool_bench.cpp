// Load churn: round-robin over 50 models on a Mac where two fit, so that every request evicts
// the engine used longest ago and loads its own, beside plain loads (the same 50 models on a Mac
// where all fit, nothing evicted) taken in turn with them, in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"
#include "gateway_fixtures.h"
#include "home/config.h"
#include "model_fixtures.h"
#include "server_fixtures.h"

namespace {

using tarvinel::strprintf;
using namespace std::chrono_literals;

constexpr int kModels = 50;

void registerModels(const tarvinel::testing::ServerHome& h) {
  tarvinel::App app;
  app.Home = h.home;
  auto done = tarvinel::editConfig(app, [&](tarvinel::Config& c) -> tarvinel::Result<void> {
    for (int i = 0; i < kModels; ++i) {
      std::string name = strprintf("m%02d", i);
      std::string dir = tarvinel::testing::writeModelFolder(h.tmp / ("models/" + name));
      c.Models[name] = tarvinel::Model{name, dir, "qwen3"};
    }
    return {};
  });
  if (!done) std::printf("cannot register the models: %s\n", done.error().text().c_str());
}

// Seconds one completion took; negative when it failed.
double timed(int port, const std::string& model) {
  const auto began = std::chrono::steady_clock::now();
  auto r = tarvinel::testing::call(port, "POST", "/v1/completions", R"({"model":")" + model + R"(","prompt":"x"})");
  if (r.status != 200) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  // 4.5 GiB leaves 2.5 GiB for engines: two models with their 1 GiB KV budget fit. 64 GiB holds
  // all fifty.
  tarvinel::testing::ServerHome churn({"--memory-gib", "4.5"});
  tarvinel::testing::ServerHome roomy({"--memory-gib", "64"});
  registerModels(churn);
  registerModels(roomy);
  auto a = tarvinel::testing::startGateway(churn, {"--keep-alive", "-1", "--load-timeout", "30s"});
  auto b = tarvinel::testing::startGateway(roomy, {"--keep-alive", "-1", "--load-timeout", "30s", "--max-loaded", "0"});
  // Two loads fill the churning Mac; every request after them evicts.
  if (timed(churn.port, "m00") < 0 || timed(churn.port, "m01") < 0) {
    std::printf("the gateway did not load a model\n");
    return 1;
  }
  std::vector<double> evicting, plain;
  for (int i = 2; i < kModels + 2; ++i) {
    const std::string model = strprintf("m%02d", i % kModels);
    double e = timed(churn.port, model);
    double p = timed(roomy.port, strprintf("m%02d", i - 2));
    if (e < 0 || p < 0) {
      std::printf("a request failed (%s)\n", model.c_str());
      return 1;
    }
    evicting.push_back(e);
    plain.push_back(p);
  }
  const double plainMedian = percentile(plain, 0.5), plainP90 = percentile(plain, 0.9);
  const double p90 = percentile(evicting, 0.9);
  std::printf("\nload churn, %d models where 2 fit, %zu requests each evicting, in turn with as many plain loads:\n",
              kModels, evicting.size());
  std::printf("  evict then load: median %.3f s, p90 %.3f s\n", percentile(evicting, 0.5), p90);
  std::printf("  plain load:      median %.3f s, p90 %.3f s\n", plainMedian, plainP90);
  std::printf("  p90 of evict-then-load %.3f s above a plain load's median (goal: within 0.3 s)\n", p90 - plainMedian);
  churn.run({"stop"});
  roomy.run({"stop"});
  a->wait();
  b->wait();
  return 0;
}
