// The dashboard's speed and memory targets:
// - one frame of the models page with the 218-entry catalog at 200 x 60, every family open
//   (goal: well under 1 ms; a frame is drawn after every message, at least once a second);
// - Update for a snapshot message, the record moved in as the terminal loop does (goal:
//   microseconds);
// - ten minutes of one-second ticks (tick, snapshot of a real home, update, frame) run back to
//   back: resident memory after the first minute and after the tenth (goal: flat).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"
#include "dashboard/view.h"
#include "home/config.h"
#include "tui/effects.h"
#include "tui/tui.h"

namespace {

using namespace tarvinel;
using namespace tarvinel::dashboard;

Ui catalogUi() {
  Ui ui = *tui::newDashboard(App{});
  ui.width = 200;
  ui.height = 60;
  ui.system.MemoryBytes = 16ull << 30;
  for (int i = 0; i < 6; ++i) ui.models.push_back({"qwen3:" + std::to_string(i), "/m/" + std::to_string(i), "qwen3"});
  ui.models.push_back({ui.catalog[3].Name, "/m/c", "qwen3"});
  toggleAllFamilies(ui);
  moveSelection(ui, 40);
  return ui;
}

void BM_ModelsFrame(benchmark::State& state) {
  Ui ui = catalogUi();
  for (auto _ : state) {
    Frame f = tarvinel::dashboard::pageFrame(ui);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ModelsFrame)->Unit(benchmark::kMicrosecond);

void BM_SnapshotUpdate(benchmark::State& state) {
  Ui ui = catalogUi();
  SnapshotMsg msg;
  msg.models = ui.models;
  msg.status.Running = true;
  msg.status.Model = ui.models[0].Name;
  for (auto _ : state) {
    ++msg.seq;  // each a newer snapshot, so each is applied
    Msg m = msg;
    ui = Update(std::move(ui), m).ui;
    benchmark::DoNotOptimize(ui.selected);
  }
}
BENCHMARK(BM_SnapshotUpdate)->Unit(benchmark::kMicrosecond);

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

// The work of each second: the tick's commands run as the loop runs them, their messages
// handed back to Update, and a frame drawn after each.
void tick(Ui& ui, tui::Effects& effects, WallClock::time_point at) {
  auto step = Update(std::move(ui), TickMsg{at});
  ui = std::move(step.ui);
  std::vector<Cmd> cmds = step.cmd.kind == Cmd::Kind::Batch ? step.cmd.batch : std::vector<Cmd>{step.cmd};
  for (const auto& c : cmds) {
    if (c.kind != Cmd::Kind::Effect) continue;
    auto msg = effects.run(c.effect);
    if (!msg) continue;
    ui = Update(std::move(ui), *msg).ui;
    benchmark::DoNotOptimize(tarvinel::dashboard::pageFrame(ui));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  std::printf("\nmodels page frame, 218 entries, 200 x 60: %.1f us (goal: well under 1000 us)\n", t["BM_ModelsFrame"]);
  std::printf("Update for a snapshot message: %.2f us (goal: microseconds)\n", t["BM_SnapshotUpdate"]);

  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  App app;
  app.Home = std::string(dir) + "/home";
  std::filesystem::create_directories(app.Home);
  (void)editConfig(app, [](Config& c) -> Result<void> {
    for (int i = 0; i < 20; ++i) c.Models["m" + std::to_string(i)] = Model{"m" + std::to_string(i), "/m", "qwen3"};
    return {};
  });
  tui::SystemEffects effects(app, Context());
  Ui ui = *tui::newDashboard(app);
  ui = Update(std::move(ui), *effects.run(snapshot(ui).effect)).ui;  // Init's snapshot
  auto at = WallClock::now();
  double afterOne = 0;
  for (int second = 1; second <= 600; ++second) {
    tick(ui, effects, at + std::chrono::seconds(second));
    if (second == 60) afterOne = residentMiB();
  }
  double afterTen = residentMiB();
  std::printf("resident memory over 600 one-second ticks: %.1f MiB after 1 minute, %.1f MiB after 10 (goal: flat)\n",
              afterOne, afterTen);
  std::filesystem::remove_all(dir);
  return 0;
}
