// One engine process as a supervisor owns it: started with the engine's command line and
// environment, its output appended to a log, reaped by a waiter thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "server/distributed.h"
#include "server/spec.h"

namespace tarvinel::server {

// What an engine is given between SIGTERM and SIGKILL: 10 s. Test builds take
// TARVINEL_TEST_STOP_GRACE_MS instead when it is set, so that a test of an engine that ignores
// SIGTERM need not wait the whole of it out.
Clock::duration engineStopGrace();

// Started in its own group; the waiter hands the exit over through one slot, ends the given
// context and calls onExit, when given. The destructor joins the waiter: the owner makes sure
// the engine has ended first.
class EngineProcess {
 public:
  // The engine a serve spec describes, its standard output and error appended to logFd.
  static Result<std::unique_ptr<EngineProcess>> start(const ServeSpec& spec, int logFd, Context exited,
                                                      std::function<void()> onExit = {});
  // One rank of a model split over several Macs: its command line and its ring's variables.
  static Result<std::unique_ptr<EngineProcess>> start(const RankSpec& rank, int logFd, Context exited,
                                                      std::function<void()> onExit = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  int pid() const { return pid_; }
  // The wait status once the engine has been reaped, waiting at most d for it.
  std::optional<Result<int>> exitWithin(Clock::duration d);
  // SIGTERM, then SIGKILL when the engine is still there after the grace period.
  void stop(Clock::duration grace);

 private:
  static Result<std::unique_ptr<EngineProcess>> launch(const ServeSpec& spec, std::vector<std::string> args,
                                                       std::vector<std::string> extraEnv, int logFd, Context exited,
                                                       std::function<void()> onExit);
  EngineProcess(int pid, Context exited, std::function<void()> onExit);
  int pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<int>> status_;
  std::thread waiter_;
};

}  // namespace tarvinel::server
