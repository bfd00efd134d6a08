// Turns SIGINT and SIGTERM into cancellation of a context.
#pragma once

#include <thread>

#include "core/context.h"

namespace tarvinel::platform {

// While it lives, an interrupt or terminate signal no longer ends the process; it cancels the
// context instead (again on every further signal). A thread beside the command does the
// cancelling, since a signal handler may do no more than write to a pipe. Only one may exist.
class SignalCanceller {
 public:
  explicit SignalCanceller(Context ctx);
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;
  // Restores the default signal behaviour.
  ~SignalCanceller();

 private:
  Context ctx_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tarvinel::platform
