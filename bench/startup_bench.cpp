// Start-up cost of a short command: `tarvinel state` against `/bin/true`, both started the same
// way (posix_spawn and wait, output to /dev/null), side by side in one run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

namespace {

void BM_BinTrue(benchmark::State& state) { bench::runCommand(state, {"/bin/true"}); }
void BM_TarvinelState(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "state"}); }
// Real time, since nearly all of a child's time is spent outside this process.
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TarvinelState)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("TARVINEL_HOME", dir, 1);
  unsetenv("TARVINEL_API_URL");
  unsetenv("TARVINEL_HF_URL");
  benchmark::Initialize(&argc, argv);
  bench::Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double base = reporter.times["BM_BinTrue"];
  double ours = reporter.times["BM_TarvinelState"];
  if (base > 0 && ours > 0) {
    std::printf("\nstart-up: tarvinel state %.2f ms, /bin/true %.2f ms: %.2f ms above it (goal: under 5 ms)\n", ours,
                base, ours - base);
  }
  return std::system((std::string("rm -rf ") + dir).c_str()) == 0 ? 0 : 1;
}
