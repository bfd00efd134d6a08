/*
 * Runs an engine as a child process, from spawn to reaping. Both start overloads turn their spec
 * into arguments and extra variables and meet in launch, which builds the environment, spawns the
 * child and wraps its pid in an object. That object's thread blocks until the exit and stores the
 * wait status under mu_, where exitWithin, and stop through it, look for it. The destructor only
 * joins that thread and sends no signal, so it blocks for as long as the engine runs.
 */
#include "server/engine_process.h"

#include <signal.h>

#include <algorithm>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/user.h"

namespace tarvinel::server {

Clock::duration engineStopGrace() {
#ifdef TARVINEL_TEST_HOOKS
  if (auto ms = platform::getEnv("TARVINEL_TEST_STOP_GRACE_MS"); !ms.empty()) {
    return std::chrono::milliseconds(std::stoll(ms));
  }
#endif
  return std::chrono::seconds(10);
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::start(const ServeSpec& spec, int logFd, Context exited,
                                                            std::function<void()> onExit) {
  return launch(spec, spec.args(), {}, logFd, std::move(exited), std::move(onExit));
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::start(const RankSpec& rank, int logFd, Context exited,
                                                            std::function<void()> onExit) {
  // The rank's hostfile goes once the rank is reaped; its cluster's folder stays.
  auto reaped = [hostfile = rank.Hostfile, onExit = std::move(onExit)] {
    (void)platform::removeFile(hostfile);
    if (onExit) onExit();
  };
  return launch(rank.Serve, rank.args(), rank.env(), logFd, std::move(exited), std::move(reaped));
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::launch(const ServeSpec& spec, std::vector<std::string> args,
                                                             std::vector<std::string> extraEnv, int logFd,
                                                             Context exited, std::function<void()> onExit) {
  // The supervisor's environment with the engine's settings (and a rank's); an inherited value
  // of the same name gives way to ours, so the engine never sees two.
  std::vector<std::string> ours = {"TARVINEL_METALLIB_DIR=" + platform::joinPath(spec.RuntimeDir, "lib"),
                                   "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
  ours.insert(ours.end(), extraEnv.begin(), extraEnv.end());
  platform::ChildSpec child{spec.Engine, std::move(args), {}, logFd};
  for (auto& entry : platform::environment()) {
    // The '=' stays in the name so that only whole names match: an inherited "HF_HUB=x" is cut to
    // "HF_HUB=" and survives beside "HF_HUB_OFFLINE=1". An entry without '=' gives an empty name
    // (npos + 1 is 0), which matches anything, and is dropped.
    std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(ours.begin(), ours.end(), [&](const std::string& o) { return o.starts_with(name); });
    if (!replaced) child.env.push_back(std::move(entry));
  }
  child.env.insert(child.env.end(), ours.begin(), ours.end());
  auto pid = platform::startChild(child);
  // No waiter exists yet, so after a failed spawn neither exited nor onExit fires.
  if (!pid) return fail(pid.error());
  return std::unique_ptr<EngineProcess>(new EngineProcess(*pid, std::move(exited), std::move(onExit)));
}

EngineProcess::EngineProcess(int pid, Context exited, std::function<void()> onExit) : pid_(pid) {
  waiter_ = std::thread([this, exited = std::move(exited), onExit = std::move(onExit)] {
    auto status = platform::waitChild(pid_);
    {
      std::lock_guard lock(mu_);
      status_ = std::move(status);
    }
    cv_.notify_all();
    // The status is stored first, so whoever this or onExit wakes finds it with exitWithin(0), as
    // the pool's tick does. onExit must not destroy the object: this thread would join itself.
    exited.cancel();
    if (onExit) onExit();
  });
}

EngineProcess::~EngineProcess() { waiter_.join(); }

std::optional<Result<int>> EngineProcess::exitWithin(Clock::duration d) {
  std::unique_lock lock(mu_);
  // The predicate is tested before any waiting, so a zero d is a plain poll.
  cv_.wait_for(lock, d, [&] { return status_.has_value(); });
  return status_;
}

void EngineProcess::stop(Clock::duration grace) {
  platform::signalProcess(pid_, SIGTERM);
  if (!exitWithin(grace)) {
    platform::signalProcess(pid_, SIGKILL);
    exitWithin(std::chrono::hours(1));
  }
}

}  // namespace tarvinel::server
