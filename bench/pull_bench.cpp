// Pulls of several files at once, side by side in one run against the release-kit service on
// loopback, through the real program (`tarvinel pull`):
// - a model of 4 shards of 256 MiB from a server that holds each connection to 25 MB/s, pulled
//   one file after another (--connections 1) and four at a time (goal: at most 0.35 x the time,
//   and within 5 % of 4 x 25 MB/s);
// - 4 shards of 16 MiB with --limit-mbps 40: the average of all connections together (goal:
//   within 5 % of 40 Mbit/s);
// - 16 shards of 16 MiB, unthrottled: peak resident memory of the pull with --connections 1 and
//   with --connections 16 (goal: the same).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "core/json.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "releases/downloader.h"
#include "release_fixtures.h"
#include "releases/manifest.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using tarvinel::Clock;

std::string gDir;
extern "C" char** environ;

struct Outcome {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs tarvinel with the arguments and waits; its wall time and peak resident memory.
Outcome runPull(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TARVINEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execve(raw[0], raw.data(), environ);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  o.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

// A servable model of n weight shards of the given size (and its small files), served from
// disk; the shards' connections are held to bytesPerSecond (0: not at all).
std::int64_t publish(releasekit::Server& server, tarvinel::Json& models, const std::string& name, int n,
                     std::size_t bytes, double bytesPerSecond) {
  std::string folder = tarvinel::testing::writeModelFolder(gDir + "/served/" + name,
                                                           {.shards = n, .bytesPerShard = bytes});
  tarvinel::releases::ModelRelease m;
  m.Name = name;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string file = e.path().filename().string();
    bool weights = file.ends_with(".safetensors");
    server.setFile("/files/" + name + "/" + file, e.path().string(),
                   releasekit::Fault{.bytesPerSecond = weights ? bytesPerSecond : 0});
    m.Files.push_back({file, server.base() + "/files/" + name + "/" + file, *tarvinel::releases::fileHash(e.path()),
                       static_cast<std::int64_t>(fs::file_size(e.path()))});
  }
  models.push_back(tarvinel::releases::toJSON(m));
  return m.Bytes();
}

Outcome pull(const std::string& name, const std::vector<std::string>& flags) {
  fs::remove_all(gDir + "/home");
  std::vector<std::string> args = {"pull", name};
  args.insert(args.end(), flags.begin(), flags.end());
  return runPull(args);
}

}  // namespace

int main() {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gDir = dir;
  setenv("TARVINEL_HOME", (gDir + "/home").c_str(), 1);
  setenv("HOME", gDir.c_str(), 1);

  releasekit::Server server;
  tarvinel::Json models = tarvinel::Json::array();
  const std::int64_t big = publish(server, models, "four", 4, 256u << 20, 25e6);
  const std::int64_t small = publish(server, models, "limited", 4, 16u << 20, 0);
  publish(server, models, "sixteen", 16, 16u << 20, 0);
  tarvinel::Json manifest = tarvinel::testing::baseManifest();
  manifest["models"] = models;
  server.set("/v1/releases/stable", tarvinel::testing::signedEnvelope(manifest));
  setenv("TARVINEL_API_URL", server.base().c_str(), 1);

  Outcome one = pull("four", {"--connections", "1"});
  Outcome four = pull("four", {"--connections", "4"});
  Outcome limited = pull("limited", {"--connections", "4", "--limit-mbps", "40"});
  Outcome mem1 = pull("sixteen", {"--connections", "1"});
  Outcome mem16 = pull("sixteen", {"--connections", "16"});
  if (std::getenv("PROBE")) {
    Outcome tiny = pull("limited", {"--connections", "4"});
    std::printf("probe: 64 MiB unthrottled %.2f s\n", tiny.seconds);
  }
  if (!(one.ok && four.ok && limited.ok && mem1.ok && mem16.ok)) {
    std::fprintf(stderr, "a pull failed\n");
    return 1;
  }
  double mbps = static_cast<double>(big) / four.seconds / 1e6;
  std::printf("4 x 256 MiB, each connection held to 25 MB/s: one after another %.1f s, four at once %.1f s: "
              "%.2f x (goal: at most 0.35 x); %.1f MB/s, %.1f %% of 4 x 25 MB/s (goal: within 5 %%)\n",
              one.seconds, four.seconds, four.seconds / one.seconds, mbps, 100.0 * mbps / 100.0);
  double limitedMbps = static_cast<double>(small) * 8 / limited.seconds / 1e6;
  std::printf("4 x 16 MiB at --limit-mbps 40 over four connections: %.2f Mbit/s on average, %.1f %% of the limit "
              "(goal: within 5 %%)\n",
              limitedMbps, 100.0 * limitedMbps / 40.0);
  std::printf("16 x 16 MiB unthrottled: peak memory %.1f MiB with --connections 1, %.1f MiB with 16 (goal: the same)\n",
              mem1.peakMiB, mem16.peakMiB);
  fs::remove_all(gDir);
  return 0;
}
