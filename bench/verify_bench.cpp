// `tarvinel verify` against `openssl dgst -sha256` of the same files, side by side in one run,
// with the files in the page cache, so that the hash is the limit for both:
// - a model of one 1 GiB file (goal: at most 1.05 x openssl);
// - a model of four 256 MiB files against openssl over the four in sequence (goal: at most
//   1.1 / min(cores, 4) x, with the cores the run had printed);
// - `tarvinel pull` of that 1 GiB model when its files are already in place, which verifies
//   them and fetches nothing (goal: at most 1.05 x openssl on the file);
// beside them the hash limit of this CPU (`openssl speed -evp sha256`) as the floor.
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench_support.h"
#include "model_fixtures.h"
#include "release_fixtures.h"
#include "releases/downloader.h"
#include "releases/verify.h"
#include "server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string gDir;
std::vector<std::string> gOneFile, gFourFiles;

// The weights' data after their header, as random bytes: a real model's, not a sparse file's.
void fillWeights(const std::string& path, std::mt19937_64& random) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char prefix[8];
  f.read(reinterpret_cast<char*>(prefix), 8);
  std::uint64_t header = 0;
  for (int i = 7; i >= 0; --i) header = header << 8 | prefix[i];
  const auto size = fs::file_size(path);
  f.seekp(static_cast<std::streamoff>(8 + header));
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t at = 8 + header; at < size;) {
    for (auto& w : block) w = random();
    auto n = std::min<std::uint64_t>(block.size() * 8, size - at);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    at += n;
  }
}

// A model folder of that many weights files of that size, registered under name, with the
// download record verify reads; returns its weights files.
tarvinel::releases::ModelRelease gOneRecord;

std::vector<std::string> makeModel(const std::string& name, int shards, std::uint64_t bytes) {
  // In the default models folder, where a pull of the same name puts it.
  std::string dir = gDir + "/home/models/" + name;
  tarvinel::testing::writeModelFolder(dir, {.shards = shards, .bytesPerShard = bytes});
  std::mt19937_64 random(42);
  tarvinel::releases::ModelRelease record;
  record.Name = name;
  std::vector<std::string> weights;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string file = e.path().filename().string();
    if (file.ends_with(".safetensors")) {
      fillWeights(e.path(), random);
      weights.push_back(e.path());
    }
    record.Files.push_back(
        {file, "", *tarvinel::releases::fileHash(e.path()), static_cast<std::int64_t>(fs::file_size(e.path()))});
  }
  std::sort(weights.begin(), weights.end());
  if (name == "one") gOneRecord = record;
  if (!tarvinel::releases::writeDownloadRecord(dir, record) ||
      !bench::spawnAndWait({TARVINEL_BINARY, "models", "add", dir, "--name", name})) {
    std::fprintf(stderr, "could not register %s\n", name.c_str());
    std::exit(1);
  }
  return weights;
}

void BM_VerifyOneFile(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "verify", "one"}); }
void BM_OpensslOneFile(benchmark::State& state) {
  bench::runCommand(state, {"/usr/bin/openssl", "dgst", "-sha256", gOneFile[0]});
}
void BM_VerifyFourFiles(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "verify", "four"}); }
void BM_OpensslFourFiles(benchmark::State& state) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst", "-sha256"};
  argv.insert(argv.end(), gFourFiles.begin(), gFourFiles.end());
  bench::runCommand(state, argv);
}

void BM_PullInPlace(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "pull", "one"}); }

BENCHMARK(BM_PullInPlace)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyOneFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslOneFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyFourFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslFourFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cores this process may run on (a taskset narrows them).
unsigned coresHad() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// openssl speed's figure for SHA-256 on 16 KiB blocks, in MB/s (0 when it cannot be read).
double hashLimitMBps() {
  FILE* p = ::popen("openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null | tail -1", "r");
  if (p == nullptr) return 0;
  char line[512] = {};
  std::string text = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  // "sha256  123456.78k": thousands of bytes per second.
  auto k = text.rfind('k');
  auto space = text.rfind(' ', k);
  if (k == std::string::npos || space == std::string::npos) return 0;
  return std::atof(text.substr(space + 1, k - space - 1).c_str()) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gDir = dir;
  setenv("TARVINEL_HOME", (gDir + "/home").c_str(), 1);
  setenv("HOME", gDir.c_str(), 1);
  gOneFile = makeModel("one", 1, 1ull << 30);
  gFourFiles = makeModel("four", 4, 256ull << 20);
  // A release whose catalog lists "one" with the files already in place: the pull only verifies.
  releasekit::Server service;
  tarvinel::Json entry{{"name", "one"}, {"files", tarvinel::Json::array()}};
  for (const auto& f : gOneRecord.Files) {
    entry["files"].push_back(tarvinel::Json{
        {"name", f.Name}, {"url", service.base() + "/files/" + f.Name}, {"sha256", f.SHA256}, {"size", f.Size}});
  }
  tarvinel::Json manifest = tarvinel::testing::baseManifest();
  manifest["models"] = tarvinel::Json::array({entry});
  service.set("/v1/releases/stable", tarvinel::testing::signedEnvelope(manifest));
  setenv("TARVINEL_API_URL", service.base().c_str(), 1);

  benchmark::Initialize(&argc, argv);
  bench::Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const double limit = hashLimitMBps();
  const unsigned cores = coresHad();
  const double gib = 1 << 30;
  std::printf(
      "\nverify, files in the page cache; the hash limit of this CPU (openssl speed -evp sha256): %.0f MB/s, "
      "1 GiB in %.0f ms\n",
      limit, limit > 0 ? gib / (limit * 1e6) * 1000 : 0.0);
  std::printf("  one 1 GiB file: tarvinel verify %.0f ms, openssl dgst -sha256 %.0f ms: %.2f x (goal <= 1.05 x)\n",
              t["BM_VerifyOneFile"], t["BM_OpensslOneFile"], t["BM_VerifyOneFile"] / t["BM_OpensslOneFile"]);
  std::printf("  the same file already in place: tarvinel pull %.0f ms: %.2f x openssl (goal <= 1.05 x)\n",
              t["BM_PullInPlace"], t["BM_PullInPlace"] / t["BM_OpensslOneFile"]);
  const double goal = 1.1 / std::min(cores, 4u);
  std::printf(
      "  four 256 MiB files, %u cores: tarvinel verify %.0f ms, openssl dgst -sha256 over the four %.0f ms: %.2f x "
      "(goal <= %.2f x)\n",
      cores, t["BM_VerifyFourFiles"], t["BM_OpensslFourFiles"], t["BM_VerifyFourFiles"] / t["BM_OpensslFourFiles"],
      goal);
  fs::remove_all(gDir);
  auto requests = service.requests();
  bool fetched =
      std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path != "/v1/releases/stable"; });
  if (fetched) std::printf("  the pull fetched a file it had: its figure is not a verification's\n");
  return 0;
}
