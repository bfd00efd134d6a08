// The dashboard's effects carried out: the one place where what the record asks for meets the
// subsystems. The preview's simulated ones are tui/preview_effects.h's.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/context.h"
#include "dashboard/ui.h"
#include "home/app.h"
#include "home/config.h"

namespace tarvinel::tui {

// What the model asks of the world, carried out: run gives back the message the effect answers
// with, or nothing (a pause). Each call runs on a thread of the terminal loop's (or a test's).
class Effects {
 public:
  virtual ~Effects() = default;
  virtual std::optional<dashboard::Msg> run(const dashboard::Effect& effect) = 0;
};

// Whether a watch has something to tell: what it read differs from what the record shows.
bool watchSees(const dashboard::SnapshotMsg& read, const dashboard::effect::Snapshot& shown);

// Waits until just past the clock's next whole second, the moment a watch reads (so that a shown
// uptime steps by one): false once ctx has ended.
bool untilNextSecond(const Context& ctx);

// A snapshot as every implementation answers it: read at once, or as a watch that reads after
// each wait and answers once what it read differs from what the record shows. newest is the
// newest snapshot asked for: a watch older than it ends without an answer, as it does when wait
// says the dashboard ends.
std::optional<dashboard::Msg> answerSnapshot(const dashboard::effect::Snapshot& s, std::atomic<int>& newest,
                                             const std::function<bool()>& wait,
                                             const std::function<dashboard::SnapshotMsg()>& read);

// The dashboard's effects on this Mac: the home, the subsystems, the network.
class SystemEffects final : public Effects {
 public:
  SystemEffects(App app, Context ctx);
  SystemEffects(const SystemEffects&) = delete;
  SystemEffects& operator=(const SystemEffects&) = delete;

  std::optional<dashboard::Msg> run(const dashboard::Effect& effect) override;

 private:
  std::optional<dashboard::Msg> snapshot(const dashboard::effect::Snapshot& e);
  dashboard::SnapshotMsg read(const dashboard::effect::Snapshot& e);
  dashboard::Msg pull(const dashboard::effect::Pull& e);
  dashboard::Msg update(const dashboard::effect::UpdateTarvinel& e);
  dashboard::Msg startServer(const dashboard::effect::StartServer& e);
  dashboard::Msg removalCheck(const dashboard::effect::RemovalCheck& e);
  std::optional<dashboard::Msg> findPartial(const dashboard::effect::FindPartial& e);
  dashboard::Msg removeModel(const dashboard::effect::RemoveModel& e);
  dashboard::Msg verifyModel(const dashboard::effect::VerifyModel& e);
  void cancelPull(int download);

  App app_;
  Context ctx_;
  // The configuration as the last snapshot read it; parsed again only when the file changed.
  ConfigCache config_;
  // The newest snapshot asked for: a watch older than it ends without an answer.
  std::atomic<int> newestSnapshot_{0};
  // The running downloads' contexts by number, for a pause.
  std::mutex mu_;
  std::map<int, Context> downloads_;
  std::set<int> pausedEarly_;
  // How far the running verify has come, for the snapshots to read.
  std::atomic<std::int64_t> verifyDone_{0};
  std::atomic<std::int64_t> verifyTotal_{0};
};

}  // namespace tarvinel::tui
