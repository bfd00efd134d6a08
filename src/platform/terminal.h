// The controlling terminal for a full-screen program: raw mode while open, output gathered and
// written at each flush, and a wait that wakes on input, on a wake-up pipe or at a timeout.
#pragma once

#include <signal.h>
#include <termios.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tarvinel::platform {

// A pipe that wakes a waiting loop; wake() may be called from any thread and from a signal
// handler. Both ends are non-blocking, so a writer never waits on a full pipe.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  void wake() const;
  void drain() const;
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  friend class ResizeSignal;
};

// While it lives, a change of the terminal's size (SIGWINCH) wakes the pipe.
class ResizeSignal {
 public:
  explicit ResizeSignal(const WakePipe& pipe);
  ~ResizeSignal();
  ResizeSignal(const ResizeSignal&) = delete;
  ResizeSignal& operator=(const ResizeSignal&) = delete;

 private:
  struct ::sigaction old_ {};
};

class TerminalDevice {
 public:
  TerminalDevice() = default;
  ~TerminalDevice() { close(); }
  TerminalDevice(const TerminalDevice&) = delete;
  TerminalDevice& operator=(const TerminalDevice&) = delete;

  // Standard input, output or error when one is a terminal open for reading and writing, else
  // /dev/tty; switched to raw mode (no echo, no line editing, no signals from keys).
  Result<void> open();
  // The terminal's own settings back; idempotent.
  void close();

  int fd() const { return fd_; }
  const struct termios& originalSettings() const { return original_; }

  void write(std::string_view data) { out_.append(data); }
  // Everything gathered so far, in as few writes as the terminal accepts.
  void flush();
  // A write failed for good: the terminal went away.
  bool broken() const { return broken_; }

  std::optional<std::pair<int, int>> size() const;

  struct Wait {
    bool input = false;  // the terminal has bytes to read
    bool woken = false;  // the pipe was woken (and is drained now)
  };
  // Waits for input, a wake-up or timeoutMs (negative: no limit).
  Result<Wait> wait(const WakePipe& wake, int timeoutMs) const;
  // What the terminal sent; empty when a signal interrupted the read. Fails once it is gone.
  Result<std::string> read() const;
  // Reads and drops input for up to ms milliseconds (late answers to queries).
  void discardInput(int ms) const;

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool raw_ = false;
  bool broken_ = false;
  struct termios original_ {};
  std::string out_;
};

}  // namespace tarvinel::platform
