// The gateway's own work per streamed request, counted in instructions (callgrind), which the
// machine's noise does not move: serve --all under callgrind, collecting only while a fixed
// number of streams (31 words each, from the stand-in engine with no delay) go through it one
// at a time, after a warm-up. Engines are not traced.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "core/text.h"
#include "gateway_fixtures.h"
#include "server_fixtures.h"

namespace {

using tarvinel::strprintf;

constexpr int kWarmUp = 50;
constexpr int kCounted = 200;

const std::string kBody = R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hello"}]})";

bool streams(int port, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = tarvinel::testing::call(port, "POST", "/v1/chat/completions", kBody);
    if (r.status != 200 || r.body.find("data: [DONE]") == std::string::npos) return false;
  }
  return true;
}

bool control(const std::string& what, int pid) {
  std::string command = strprintf("callgrind_control %s %d >/dev/null", what, pid);
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main() {
  if (std::system("command -v valgrind >/dev/null && command -v callgrind_control >/dev/null") != 0) {
    // Not on a Mac: valgrind does not run on Apple silicon.
    std::printf("valgrind is not installed (tools/install-deps.sh bench installs it on Linux); not counted\n");
    return 0;
  }
  tarvinel::testing::ServerHome home;
  auto env = home.env;
  env["TARVINEL_ENGINE_REPLY_WORDS"] = "25";
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = home.tmp.path();
  const std::string out = home.tmp / "callgrind.out";
  tarvinel::testing::Background gateway(
      "/usr/bin/valgrind",
      {"--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out, TARVINEL_BINARY, "serve", "--all",
       "--port", home.portText(), "--keep-alive", "-1"},
      env, home.tmp.path());
  if (!tarvinel::testing::eventually([&] { return tarvinel::testing::call(home.port, "GET", "/health").status == 200; },
                                     std::chrono::seconds(60)) ||
      !streams(home.port, kWarmUp)) {
    std::printf("the gateway did not answer under callgrind\n");
    return 1;
  }
  if (!control("-i on", gateway.pid()) || !streams(home.port, kCounted) || !control("-i off", gateway.pid())) {
    std::printf("could not count the streams\n");
    return 1;
  }
  gateway.signal(SIGTERM);
  gateway.wait(std::chrono::seconds(60));
  std::ifstream dump(out);
  std::string line;
  long long total = -1;
  while (std::getline(dump, line)) {
    if (line.starts_with("totals: ") || line.starts_with("summary: "))
      total = std::stoll(line.substr(line.find(' ') + 1));
  }
  if (total < 0) {
    std::printf("callgrind wrote no totals to %s\n", out.c_str());
    return 1;
  }
  std::printf("\ngateway instructions per streamed request (1 stream at a time, %d counted): %lld\n", kCounted,
              total / kCounted);
  return 0;
}
