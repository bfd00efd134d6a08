/*
 * Carries SIGINT and SIGTERM from the signal handler to an ordinary thread through a pipe: the
 * handler writes the signal number as one byte, and the thread reads it and cancels the context. A
 * zero byte, which is no signal's number, is the destructor's order to stop.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tarvinel::platform {

namespace {

int gWakeFd = -1;

void onSignal(int sig) {
  // write may change errno under the code that was interrupted, so the old value is put back.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gWakeFd, &b, 1);
  errno = saved;
}

}  // namespace

SignalCanceller::SignalCanceller(Context ctx) : ctx_(std::move(ctx)) {
  if (!openPipe(pipe_)) return;  // without a pipe the default behaviour stays
  gWakeFd = pipe_[1];
  thread_ = std::thread([this] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      ctx_.cancel();
    }
  });
  // The handlers go in last, once the pipe and its reader exist.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

SignalCanceller::~SignalCanceller() {
  // No thread means the pipe failed and no handler was installed, so there is nothing to undo.
  if (!thread_.joinable()) return;
  // The defaults return first, so that signals arriving from here on no longer use the pipe being
  // taken down.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  unsigned char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  gWakeFd = -1;
}

}  // namespace tarvinel::platform
