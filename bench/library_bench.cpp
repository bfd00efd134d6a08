// The model library's speed targets, each beside its comparison in one run:
// - validating a 20 GiB (sparse) safetensors file against a 20 KiB one with the same header:
//   only the header is read, so the two should cost the same;
// - `tarvinel models scan` over a generated tree of about 22,000 folders against
//   `find ROOT -maxdepth 6 -name config.json` on the same tree (goal: at most 1.5 x);
// - a library of 10,000 registered models: `tarvinel models` against `find MODELS -name
//   config.json` over the same folders (goal: at most 1.2 x), and `models import` of 10,000
//   models against 2,000 (goal: within 5.5 x, so linear in the number of models);
// - libraries of 10,000 and 100,000 registered models: `tarvinel models` and `models --json`
//   against `find MODELS -maxdepth 2` (goals: at most 1.0 x and 1.1 x).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/format.h"
#include "library/inspect.h"
#include "model_fixtures.h"
#include "test_support.h"

namespace {

std::string gDir;

std::string weightsFile(std::uint64_t dataBytes, const char* name) {
  std::string path = gDir + "/" + name;
  std::string header = tarvinel::testing::safetensorsHeader({{"model.embed_tokens.weight", 0, dataBytes}});
  tarvinel::testing::writeSafetensors(path, header, dataBytes);
  return path;
}

void BM_ValidateWeights(benchmark::State& state) {
  std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 10;  // KiB
  std::string path = weightsFile(bytes, bytes > (1u << 30) ? "big.safetensors" : "small.safetensors");
  for (auto _ : state) {
    if (!tarvinel::library::validateWeights(path)) state.SkipWithError("invalid");
  }
}
BENCHMARK(BM_ValidateWeights)->Arg(20)->Arg(20 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 20 top folders x 10 x 10 x 10 leaves, every hundredth leaf a model, every other hundredth a
// folder with an unsupported config.json.
std::string makeTree() {
  std::string root = gDir + "/home/models";
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        for (int d = 0; d < 10; ++d) {
          std::string leaf = tarvinel::strprintf("%s/a%02d/b%d/c%d/d%d", root, a, b, c, d);
          int n = ((a * 10 + b) * 10 + c) * 10 + d;
          if (n % 100 == 0) {
            tarvinel::testing::writeModelFolder(leaf);
          } else if (n % 100 == 50) {
            tarvinel::testing::writeFile(leaf + "/config.json", "{\"model_type\": \"bert\"}");
          } else {
            std::filesystem::create_directories(leaf);
          }
        }
      }
    }
  }
  return root;
}

void BM_Find(benchmark::State& state) {
  bench::runCommand(state, {"/usr/bin/find", gDir + "/home/models", "-maxdepth", "6", "-name", "config.json"});
}
void BM_ModelsScan(benchmark::State& state) { bench::runCommand(state, {TARVINEL_BINARY, "models", "scan"}); }
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ModelsScan)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// count model folders under <dir>/home/models, 100 to a group folder.
std::string makeLibrary(const std::string& dir, int count) {
  std::string models = dir + "/home/models";
  for (int i = 0; i < count; ++i) {
    tarvinel::testing::writeModelFolder(tarvinel::strprintf("%s/g%03d/model-%05d", models, i / 100, i));
  }
  return models;
}

std::string gSmall, gLarge;  // homes with 2,000 and 10,000 model folders

void importInto(benchmark::State& state, const std::string& dir) {
  setenv("TARVINEL_HOME", (dir + "/home").c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir + "/home/config.json");
    state.ResumeTiming();
    if (!bench::spawnAndWait({TARVINEL_BINARY, "models", "import"})) state.SkipWithError("import failed");
  }
}
void BM_Import2000(benchmark::State& state) { importInto(state, gSmall); }
void BM_Import10000(benchmark::State& state) { importInto(state, gLarge); }
BENCHMARK(BM_Import2000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Import10000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// After the imports above, the large home holds all 10,000.
void BM_Models10000(benchmark::State& state) {
  setenv("TARVINEL_HOME", (gLarge + "/home").c_str(), 1);
  bench::runCommand(state, {TARVINEL_BINARY, "models"});
}
void BM_FindConfigs10000(benchmark::State& state) {
  bench::runCommand(state, {"/usr/bin/find", gLarge + "/home/models", "-name", "config.json"});
}
BENCHMARK(BM_FindConfigs10000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Models10000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

std::string gHuge;  // a home with 100,000 registered models

// The library of that many models (10,000 or 100,000): its listing, whole and as JSON (sizes
// remembered from an earlier listing), and find over its two levels of folders.
const std::string& homeOf(std::int64_t models) { return models == 10000 ? gLarge : gHuge; }
void BM_ModelsList(benchmark::State& state) {
  setenv("TARVINEL_HOME", (homeOf(state.range(0)) + "/home").c_str(), 1);
  bench::runCommand(state, {TARVINEL_BINARY, "models"});
}
void BM_ModelsJSON(benchmark::State& state) {
  setenv("TARVINEL_HOME", (homeOf(state.range(0)) + "/home").c_str(), 1);
  bench::spawnAndWait({TARVINEL_BINARY, "models", "--json"});
  bench::runCommand(state, {TARVINEL_BINARY, "models", "--json"});
}
void BM_FindDepth2(benchmark::State& state) {
  bench::runCommand(state, {"/usr/bin/find", homeOf(state.range(0)) + "/home/models", "-maxdepth", "2"});
}
BENCHMARK(BM_FindDepth2)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ModelsList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ModelsJSON)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gDir = dir;
  makeTree();
  gSmall = gDir + "/small";
  gLarge = gDir + "/large";
  makeLibrary(gSmall, 2000);
  makeLibrary(gLarge, 10000);
  gHuge = gDir + "/huge";
  makeLibrary(gHuge, 100000);
  setenv("TARVINEL_HOME", (gHuge + "/home").c_str(), 1);
  if (!bench::spawnAndWait({TARVINEL_BINARY, "models", "import"})) return 1;
  // The scan's other roots live under HOME, which is empty here.
  std::filesystem::create_directories(gDir + "/user");
  setenv("HOME", (gDir + "/user").c_str(), 1);
  setenv("TARVINEL_HOME", (gDir + "/home").c_str(), 1);
  for (const char* v : {"TARVINEL_API_URL", "TARVINEL_HF_URL", "XDG_CACHE_HOME", "HF_HOME", "HF_HUB_CACHE",
                        "HUGGINGFACE_HUB_CACHE", "TRANSFORMERS_CACHE", "TARVINEL_MODELS_DIR"}) {
    unsetenv(v);
  }
  benchmark::Initialize(&argc, argv);
  bench::Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  std::printf("\nvalidateWeights: 20 GiB file %.1f us, 20 KiB file %.1f us: %.2f x (goal: the same, header only)\n",
              t["BM_ValidateWeights/20971520"], t["BM_ValidateWeights/20"],
              t["BM_ValidateWeights/20971520"] / t["BM_ValidateWeights/20"]);
  std::printf(
      "models scan (22,220 folders): %.1f ms, find -maxdepth 6 -name config.json %.1f ms: %.2f x (goal: at most 1.5 "
      "x)\n",
      t["BM_ModelsScan"], t["BM_Find"], t["BM_ModelsScan"] / t["BM_Find"]);
  std::printf(
      "models with 10,000 registered: %.1f ms, find -name config.json over them %.1f ms: %.2f x (goal: at most 1.2 "
      "x)\n",
      t["BM_Models10000"], t["BM_FindConfigs10000"], t["BM_Models10000"] / t["BM_FindConfigs10000"]);
  std::printf(
      "models import: 10,000 models %.1f ms, 2,000 models %.1f ms: %.2f x for 5 x the models (goal: at most 5.5 x)\n",
      t["BM_Import10000"], t["BM_Import2000"], t["BM_Import10000"] / t["BM_Import2000"]);
  for (const char* n : {"10000", "100000"}) {
    const std::string at = std::string("/") + n;
    const double find = t["BM_FindDepth2" + at];
    std::printf(
        "%s registered: find -maxdepth 2 %.1f ms; models %.1f ms: %.2f x (goal: at most 1.0 x); models --json "
        "%.1f ms: %.2f x (goal: at most 1.1 x)\n",
        n, find, t["BM_ModelsList" + at], t["BM_ModelsList" + at] / find, t["BM_ModelsJSON" + at],
        t["BM_ModelsJSON" + at] / find);
  }
  return std::system(("rm -rf " + gDir).c_str()) == 0 ? 0 : 1;
}
