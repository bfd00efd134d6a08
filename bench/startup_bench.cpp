// Start-up cost of a short command: `tarvinel state` against `/bin/true`, both started the same
// way (posix_spawn and wait, output to /dev/null), side by side in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

std::string gHome;

void spawnAndWait(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_BinTrue(benchmark::State& state) { spawnAndWait(state, {"/bin/true"}); }
void BM_TarvinelState(benchmark::State& state) { spawnAndWait(state, {TARVINEL_BINARY, "state"}); }
// Real time, since nearly all of a child's time is spent outside this process.
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TarvinelState)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps the mean real time of each run for the comparison printed at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> millis;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      millis[r.run_name.function_name] = r.GetAdjustedRealTime();  // in the benchmark's unit (ms)
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gHome = dir;
  setenv("TARVINEL_HOME", dir, 1);
  unsetenv("TARVINEL_API_URL");
  unsetenv("TARVINEL_HF_URL");
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double base = reporter.millis["BM_BinTrue"];
  double ours = reporter.millis["BM_TarvinelState"];
  if (base > 0 && ours > 0) {
    std::printf("\nstart-up: tarvinel state %.2f ms, /bin/true %.2f ms: %.2f ms above it (goal: under 5 ms)\n",
                ours, base, ours - base);
  }
  std::string cleanup = "rm -rf " + gHome;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
