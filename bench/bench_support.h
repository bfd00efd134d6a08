// Shared pieces of the benchmarks: starting a program the same way for us and for the peer,
// and a reporter that keeps each benchmark's time for the comparison lines.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace bench {

// Runs the program to completion with its output sent to /dev/null; false when it fails.
inline bool spawnAndWait(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void runCommand(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!spawnAndWait(argv)) {
      state.SkipWithError("command failed");
      break;
    }
  }
}

// Keeps the mean real time of each benchmark (by function name and argument) in its unit.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  std::map<std::string, double> counters;  // the "cpu_s" counter, where a benchmark sets one
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      times[key] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("cpu_s"); it != r.counters.end()) counters[key] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace bench
