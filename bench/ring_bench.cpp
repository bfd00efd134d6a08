// The stand-in runtime's ring: tokens per second of one stream at 2, 3 and 4 ranks on this
// machine's loopback with a 2 ms hop, beside the prediction 1 / (token delay + ranks x hop).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_fixtures.h"
#include "server/distributed.h"
#include "server_fixtures.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
// Runs a real ring of n engine processes for each size, streams one chat through it and compares
// the measured token rate with the rate the hop delay alone allows. Each call of tokensPerSecond
// builds its own temporary folder, host file and ranks, so no state passes from one size to the
// next. The ring must answer on its serving port before the clock starts, and a negative rate
// tells main that no measurement was made. kHop sets both the delay given to the engines and the
// prediction, so the two can't drift apart.
constexpr double kHop = 0.002;
constexpr int kWords = 200;

// Tokens a second of one streamed chat through a ring of n ranks.
double tokensPerSecond(int n) {
  tarvinel::testing::TempDir tmp;
  const std::string hostfile = tmp / "hostfile.json";
  std::vector<std::vector<std::string>> hosts;
  // One address list per rank, each with a free port of its own; the rank number used below is an
  // index into this order.
  for (int i = 0; i < n; ++i) hosts.push_back({"127.0.0.1:" + std::to_string(tarvinel::testing::freePort())});
  if (!tarvinel::server::writeHostfile(hostfile, hosts)) return -1;
  tarvinel::server::ServeSpec serve;
  serve.Model = {"big", tmp / "model", "qwen3"};
  serve.Port = tarvinel::testing::freePort();
  serve.Context = 4096;
  serve.Batch = 8;
  serve.KVGB = 1;
  // Declared after tmp, so the process objects are destroyed before the folder their ranks run in.
  std::vector<std::unique_ptr<tarvinel::testing::Background>> ranks;
  for (int r = 0; r < n; ++r) {
    std::map<std::string, std::string> env = {{"MLX_RANK", std::to_string(r)},
                                              {"MLX_HOSTFILE", hostfile},
                                              {"TARVINEL_ENGINE_RING_WAIT_MS", "50"},
                                              {"TARVINEL_ENGINE_HOP_DELAY", std::to_string(kHop)},
                                              {"TARVINEL_ENGINE_REPLY_WORDS", std::to_string(kWords)}};
    ranks.push_back(std::make_unique<tarvinel::testing::Background>(
        ENGINE_BINARY, tarvinel::server::RankSpec{serve, "pipeline", r, hostfile}.args(), env, tmp.path()));
  }
  // Start-up must stay out of the timing: nothing is sent until the health check gives 200, for at
  // most 5 seconds.
  if (!tarvinel::testing::eventually(
          [&] { return tarvinel::testing::call(serve.Port, "GET", "/health").status == 200; }, 5000ms)) {
    return -1;
  }
  const auto began = std::chrono::steady_clock::now();
  // The call returns with the whole streamed body, so the time taken runs from the request to the
  // end of the stream, the wait for the first token included.
  auto answer = tarvinel::testing::call(serve.Port, "POST", "/v1/chat/completions",
                                        R"({"model":"big","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  int events = 0;
  // Each "data: " counts as one token, whatever its event carries; stepping at past a match's
  // first byte keeps find from returning the same one again.
  for (std::size_t at = 0; (at = answer.body.find("data: ", at)) != std::string::npos; ++at) ++events;
  for (auto& r : ranks) r->signal(SIGKILL);
  return answer.status == 200 ? events / seconds : -1;
}

}  // namespace

int main() {
  std::printf("The stand-in ring on loopback, one stream of %d+ words, hop %.0f ms, no token delay:\n", kWords,
              kHop * 1000);
  for (int n : {2, 3, 4}) {
    // A token has to cross all n hops before the next can start, so 2 ranks at 2 ms give 1 / 0.004
    // = 250 tokens/s, 3 give 166.7 and 4 give 125.
    const double got = tokensPerSecond(n), predicted = 1 / (n * kHop);
    if (got < 0) {
      std::printf("  %d ranks: the ring did not stream\n", n);
      return 1;
    }
    std::printf("  %d ranks: %.1f tokens/s, prediction 1 / (0 + %d x %.0f ms) = %.1f: %.2f x\n", n, got, n, kHop * 1000,
                predicted, got / predicted);
  }
  return 0;
}
