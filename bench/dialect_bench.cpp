// What a dialect costs a stream: the time to its first content through /v1/messages (the first
// text_delta) and through Ollama's /api/chat (the first line) against the time to the first
// content chunk through /v1/chat/completions, from the same gateway in front of the same
// engine, at 1 and at 64 streams at a time. Each pair takes turns round by round, and the
// figure is the gap between their medians in each round (the dialect minus chat), whose median
// over the rounds is held to 0.05 ms.
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "server_fixtures.h"
#include "stream_rounds.h"

namespace {

using tarvinel::strprintf;

struct Dialect {
  const char* name;
  bench::StreamAsk ask;
};

struct Medians {
  double first, whole;
};

Medians medians(const bench::Round& r) {
  std::vector<double> first, whole;
  for (const auto& s : r.samples) {
    first.push_back(s.firstMs);
    whole.push_back(s.totalMs);
  }
  return {bench::percentile(first, 0.5), bench::percentile(whole, 0.5)};
}

// Rounds of both dialects in turn; false when a stream failed.
bool compare(const Dialect (&d)[2], int gateway, int concurrency, int perRound, int rounds) {
  std::vector<double> firstGap, wholeGap;
  bench::Round all[2];
  double cpu[2] = {0, 0};
  for (int rep = 0; rep < rounds; ++rep) {
    Medians m[2];
    for (int k = 0; k < 2; ++k) {
      int i = (rep + k) % 2;  // each goes first in every other round
      const double before = bench::cpuNs(gateway, false);
      bench::Round r = bench::runRound(d[i].ask, concurrency, perRound);
      cpu[i] += bench::cpuNs(gateway, false) - before;
      m[i] = medians(r);
      all[i].samples.insert(all[i].samples.end(), r.samples.begin(), r.samples.end());
      all[i].failed += r.failed;
    }
    firstGap.push_back(m[1].first - m[0].first);
    wholeGap.push_back(m[1].whole - m[0].whole);
  }
  std::printf("%d at a time, %d rounds of %d streams each:\n", concurrency, rounds, perRound);
  for (int i = 0; i < 2; ++i) {
    Medians m = medians(all[i]);
    std::printf("  %-9s first content %7.3f ms   whole %7.2f ms   the gateway's CPU %4.0f us a stream%s\n", d[i].name,
                m.first, m.whole, cpu[i] / 1000 / std::max<double>(all[i].samples.size(), 1),
                all[i].failed ? strprintf("   (%d failed)", all[i].failed).c_str() : "");
  }
  const double gap = bench::percentile(firstGap, 0.5);
  std::printf(
      "  %s minus chat, round by round: first content %+.3f ms (middle half %+.3f to %+.3f; goal: at most "
      "+0.050), whole %+.3f ms\n",
      d[1].name, gap, bench::percentile(firstGap, 0.25), bench::percentile(firstGap, 0.75),
      bench::percentile(wholeGap, 0.5));
  return all[0].failed == 0 && all[1].failed == 0;
}

}  // namespace

int main() {
  tarvinel::testing::ServerHome home;
  auto gateway = bench::startStreamGateway(home);
  const std::string base = strprintf("http://127.0.0.1:%d", home.port);
  const Dialect chat{"chat",
                     {base + "/v1/chat/completions",
                      R"({"model":"tiny","stream":true,"stream_options":{"include_usage":true},)"
                      R"("messages":[{"role":"user","content":"hello"}]})",
                      {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
                      R"("delta":{"content":")"}};
  const Dialect messages{
      "messages",
      {base + "/v1/messages",
       R"({"model":"tiny","max_tokens":1024,"stream":true,"messages":[{"role":"user","content":"hello"}]})",
       {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}, {"anthropic-version", "2023-06-01"}},
       R"("type":"text_delta")"}};
  const Dialect ollama{"ollama",
                       {base + "/api/chat",
                        R"({"model":"tiny","messages":[{"role":"user","content":"hello"}]})",
                        {{"Content-Type", "application/json"}},
                        R"("done":false)"}};
  const Dialect pairs[2][2] = {{chat, messages}, {chat, ollama}};
  bool up = tarvinel::testing::eventually([&] {
    return bench::runRound(chat.ask, 1, 1).failed == 0 && bench::runRound(messages.ask, 1, 1).failed == 0 &&
           bench::runRound(ollama.ask, 1, 1).failed == 0;
  });
  if (!up) {
    std::printf("the gateway did not answer every dialect\n");
    return 1;
  }
  std::printf(
      "Streams of 6 words 5 ms apart from the stand-in engine through one gateway, as chat completions, as\n"
      "Anthropic messages and as Ollama's chat (the client, the gateway and the engine on this machine):\n");
  bool ok = true;
  for (const auto& pair : pairs) {
    ok = compare(pair, gateway->pid(), 1, 20, 40) && ok;
    ok = compare(pair, gateway->pid(), 64, 320, 24) && ok;
  }
  gateway->signal(SIGINT);
  gateway->wait();
  return ok ? 0 : 1;
}
