// The server client's costs, each beside its peer in one run:
// - `tarvinel status` with no server and with a running one, next to /bin/true start-up;
// - the control round trip of `tarvinel status` next to `curl --unix-socket` on the same socket
//   (both whole processes, started the same way).
#include <signal.h>

#include <cstdio>

#include "bench_support.h"
#include "server/control.h"
#include "server_fixtures.h"

namespace {

// Measures in two passes within one process: first /bin/true and the status command with no
// server, then, once a server has been started, the status command, curl and the in-process call.
// The benchmark functions take no arguments of their own, so main hands them the home and the
// socket path through these two globals, which must be set before the pass that reads them. One
// reporter serves both passes, which lets the closing lines set a figure from the second against
// the /bin/true of the first.
tarvinel::testing::ServerHome* gHome = nullptr;
std::string gSocket;

void BM_BinTrue(benchmark::State& state) { bench::runCommand(state, {"/bin/true"}); }
void BM_StatusStopped(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "status"}); }
// The same command as in BM_StatusStopped; only the pass it is registered for makes the server
// present.
void BM_StatusRunning(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "status"}); }
void BM_CurlUnixSocket(benchmark::State& state) {
  bench::runCommand(state, {"/usr/bin/curl", "-s", "-f", "--unix-socket", gSocket, "http://tarvinel/status"});
}
// The round trip alone, in this process.
void BM_ControlRoundTrip(benchmark::State& state) {
  // Built outside the loop, so that only the status call is timed.
  tarvinel::App app;
  app.Home = gHome->home;
  for (auto _ : state) {
    // Without this check, the time of a call that found no server would be reported as a round
    // trip.
    if (!tarvinel::server::currentStatus(tarvinel::Context(), app).Running) state.SkipWithError("not running");
  }
}

}  // namespace

int main(int argc, char** argv) {
  tarvinel::testing::ServerHome home;
  gHome = &home;
  // The benchmarked commands are given no environment of their own, so the home's variables are
  // set on this process; HOME comes after the loop and wins over any value set there.
  for (const auto& [k, v] : home.env) setenv(k.c_str(), v.c_str(), 1);
  setenv("HOME", home.tmp.path().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  bench::Collector reporter;
  // Real time, because the CPU time of this process would leave out the work of the child it waits
  // for.
  benchmark::RegisterBenchmark("BM_BinTrue", BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  benchmark::RegisterBenchmark("BM_StatusStopped", BM_StatusStopped)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto fg = tarvinel::testing::startTarvinel({"serve", "tiny", "--port", home.portText()}, home.tmp.path(), home.env);
  tarvinel::App app;
  app.Home = home.home;
  gSocket = *tarvinel::server::socketPath(app);
  // The server needs time to come up; the second pass starts after this wait so that its start-up
  // isn't measured.
  tarvinel::testing::eventually([&] { return tarvinel::server::currentStatus(tarvinel::Context(), app).Running; });
  // Without clearing, the second run would repeat BM_StatusStopped with a server present and
  // report it again under the same name.
  benchmark::ClearRegisteredBenchmarks();
  benchmark::RegisterBenchmark("BM_StatusRunning", BM_StatusRunning)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CurlUnixSocket", BM_CurlUnixSocket)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ControlRoundTrip", BM_ControlRoundTrip)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fg->signal(SIGINT);
  // Waits for the server to exit before home, which it was started in, goes out of scope.
  fg->wait();

  auto& t = reporter.times;
  // The difference takes out the bare cost of starting a process: a status of 3 ms beside a
  // /bin/true of 1 ms counts as 2 ms.
  std::printf("\nstatus, no server: %.2f ms; /bin/true %.2f ms: %.2f ms above it (goal: under 5 ms)\n",
              t["BM_StatusStopped"], t["BM_BinTrue"], t["BM_StatusStopped"] - t["BM_BinTrue"]);
  std::printf("status, running server: %.2f ms: %.2f ms above /bin/true (goal: under 5 ms)\n", t["BM_StatusRunning"],
              t["BM_StatusRunning"] - t["BM_BinTrue"]);
  // Both sides of this ratio include a process start, so it compares whole commands; the
  // in-process figure shows the exchange without one.
  std::printf(
      "control round trip: tarvinel status %.2f ms, curl --unix-socket %.2f ms: %.2f x (goal <= 2 x); "
      "in-process round trip %.3f ms\n",
      t["BM_StatusRunning"], t["BM_CurlUnixSocket"], t["BM_StatusRunning"] / t["BM_CurlUnixSocket"],
      t["BM_ControlRoundTrip"]);
  return 0;
}
