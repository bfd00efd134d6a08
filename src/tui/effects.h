// The dashboard's effects carried out: the one place where what the record asks for meets the
// subsystems. Each call runs on a thread of the terminal loop's (or a test's) and ends in the
// message Update expects.
#pragma once

#include <atomic>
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

class Effects {
 public:
  // previewSession is the preview's session file: with one, that file is all the effects touch;
  // without, the preview's effects read and write nothing.
  Effects(App app, Context ctx, std::string previewSession = "");
  Effects(const Effects&) = delete;
  Effects& operator=(const Effects&) = delete;

  // Carries out the effect; nothing when it answers with no message (a pause).
  std::optional<dashboard::Msg> run(const dashboard::Effect& effect);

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
  dashboard::Msg savePreview(const dashboard::effect::SavePreview& e);
  dashboard::Msg loadPreview(const dashboard::effect::LoadPreview& e);

  App app_;
  Context ctx_;
  std::string previewSession_;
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
