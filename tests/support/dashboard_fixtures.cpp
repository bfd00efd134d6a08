/*
 * Builds dashboard records for tests and drives them without a terminal. Settling runs a step's
 * commands and feeds each resulting message to Update until no work is left, while the two listing
 * helpers look into a command without running it.
 */
#include "dashboard_fixtures.h"

#include <deque>

#include "dashboard/update_internal.h"
#include "tui/tui.h"

namespace tarvinel::dashboard::fixtures {

Ui startingRecord(const std::string& home) {
  App app;
  app.Home = home;
  return *tui::newDashboard(app);
}

Ui libraryRecord() {
  Ui ui = startingRecord();
  ui.setModels({{"qwen3:0.6b-4bit", "/m/a", "qwen3"}, {"mine", "/m/mine", "qwen3"}});
  ui.config.Runtime = "0.4.2";
  return ui;
}

// Commands run first in, first out, and those that Update returns join the end of the queue. A
// chain of updates that never stops producing messages would keep this from returning.
Ui settle(tui::Effects& effects, Step step) {
  Ui ui = std::move(step.ui);
  std::deque<Cmd> work = {std::move(step.cmd)};
  while (!work.empty()) {
    Cmd cmd = std::move(work.front());
    work.pop_front();
    std::optional<Msg> msg;
    if (cmd.kind == Cmd::Kind::Batch) {
      for (auto& c : cmd.batch) work.push_back(std::move(c));
    } else if (cmd.kind == Cmd::Kind::Effect) {
      // A watch answers only once something changes: the standing read, not work to settle.
      auto* s = std::get_if<effect::Snapshot>(&cmd.effect);
      if (s && s->watch) continue;
      msg = effects.run(cmd.effect);
    } else if (cmd.kind == Cmd::Kind::Post) {
      msg = cmd.msg;
    }
    // An empty command or an effect without an answer ends here.
    if (!msg) continue;
    auto next = Update(std::move(ui), *msg);
    ui = std::move(next.ui);
    work.push_back(std::move(next.cmd));
  }
  return ui;
}

// Nested batches are flattened in order, and an empty command adds no name.
std::vector<std::string> cmdNames(const Cmd& cmd) {
  if (cmd.kind != Cmd::Kind::Batch) return cmd ? std::vector<std::string>{cmd.name} : std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& c : cmd.batch) {
    auto inner = cmdNames(c);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

std::vector<Effect> effectsOf(const Cmd& cmd) {
  std::vector<Effect> out;
  if (cmd.kind == Cmd::Kind::Effect) out.push_back(cmd.effect);
  for (const auto& c : cmd.batch) {
    auto inner = effectsOf(c);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

}  // namespace tarvinel::dashboard::fixtures
