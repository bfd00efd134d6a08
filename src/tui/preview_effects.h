// The preview's effects: a simulated Mac behind the same effects the dashboard asks of a real
// one. Its library, settings and server live in the session file, shared by previews that run
// at the same time; its downloads and server starts take the beats of its clock, one second
// each. Nothing else is touched: no application home, models folder, runtime, server or network.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "tui/effects.h"

namespace tarvinel::tui {

class PreviewEffects final : public Effects {
 public:
  // One second of the simulated world, waited for on ctx (a download's own, which a pause ends):
  // false once ctx has ended.
  using Beat = std::function<bool(const Context&)>;

  // session: the session file's path (previewSessionPath()); catalog: what a download can take.
  // The preview ends with ctx.
  PreviewEffects(std::string session, std::vector<records::ModelRelease> catalog, Context ctx,
                 Beat beat = untilNextSecond);
  PreviewEffects(const PreviewEffects&) = delete;
  PreviewEffects& operator=(const PreviewEffects&) = delete;

  std::optional<dashboard::Msg> run(const dashboard::Effect& effect) override;

 private:
  std::optional<dashboard::Msg> snapshot(const dashboard::effect::Snapshot& s);
  dashboard::SnapshotMsg read(const dashboard::effect::Snapshot& s);
  dashboard::Msg pull(const dashboard::effect::Pull& p);
  void cancelPull(int download);
  dashboard::Msg startServer(const dashboard::effect::StartServer& s);
  // Changes the session file; the task's answer says done, or why the file could not be saved.
  dashboard::ResultMsg change(std::string done, const std::function<void(dashboard::PreviewSession&)>& edit);

  std::string session_;
  std::vector<records::ModelRelease> catalog_;
  Context ctx_;
  Beat beat_;
  records::System system_;
  // The newest snapshot asked for: a watch older than it ends without an answer.
  std::atomic<int> newestSnapshot_{0};
  std::mutex mu_;
  // The running downloads' contexts by number, for a pause.
  std::map<int, Context> downloads_;
  std::set<int> pausedEarly_;
  // What each simulated download holds "on disk" by model name, kept through a pause.
  std::map<std::string, std::int64_t> partial_;
  // The session as the last read found it, and which reading of its library that is.
  dashboard::PreviewSession read_;
  std::uint64_t readVersion_ = 1;
};

}  // namespace tarvinel::tui
