/*
 * Puts a terminal into raw mode, gathers output until a flush, and waits on the terminal and a
 * pipe together. A resize travels from the signal handler as one byte through the pipe to wait(),
 * which drains it and reports a wake-up. open() comes first, since the other calls use the
 * descriptor it picks, and close() puts back the settings open() saved.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tarvinel::platform {

namespace {

// The pipe SIGWINCH's handler writes to; one resize watch at a time.
volatile sig_atomic_t resizeFd = -1;

void onResize(int) {
  // write() may change errno, and the handler can run between a failed call and the code that
  // reads its error, so the value is kept and put back.
  int saved = errno;
  char c = 2;
  if (resizeFd >= 0) (void)!::write(resizeFd, &c, 1);
  errno = saved;
}

}  // namespace

WakePipe::WakePipe() {
  if (::pipe(fds_) != 0) throw std::runtime_error(std::string("wake pipe: ") + std::strerror(errno));
  for (int fd : fds_) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

WakePipe::~WakePipe() {
  for (int fd : fds_) ::close(fd);
}

void WakePipe::wake() const {
  char c = 1;
  (void)!::write(fds_[1], &c, 1);
}

void WakePipe::drain() const {
  char buf[256];
  while (::read(fds_[0], buf, sizeof buf) > 0) {}
}

ResizeSignal::ResizeSignal(const WakePipe& pipe) {
  // Set before the handler is installed, so the first signal already finds the pipe; the
  // destructor undoes the two in reverse order.
  resizeFd = pipe.fds_[1];
  struct ::sigaction action {};
  action.sa_handler = onResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, &old_);
}

ResizeSignal::~ResizeSignal() {
  ::sigaction(SIGWINCH, &old_, nullptr);
  resizeFd = -1;
}

Result<void> TerminalDevice::open() {
  for (int fd : {0, 1, 2}) {
    // One descriptor both reads and writes, so a terminal open in one direction only is passed
    // over.
    if (::isatty(fd) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
      fd_ = fd;
      break;
    }
  }
  if (fd_ < 0) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return fail(Error("open terminal: no terminal available"));
    owned_ = true;
  }
  if (::tcgetattr(fd_, &original_) != 0) return fail(Error("open terminal: no usable terminal"));
  struct termios raw = original_;
  raw.c_iflag |= IGNBRK | IGNPAR;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL | ONOCR | ONLRET);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | IEXTEN | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) return fail(Error("open terminal: no usable terminal"));
  raw_ = true;
  return {};
}

void TerminalDevice::close() {
  // Without this test, a close after a failed open could apply settings that were never read.
  if (raw_) ::tcsetattr(fd_, TCSAFLUSH, &original_);
  raw_ = false;
  if (owned_) ::close(fd_);
  owned_ = false;
}

void TerminalDevice::flush() {
  std::size_t done = 0;
  while (done < out_.size() && !broken_) {
    // A write may take only a part: if 6 of 10 bytes go out, done becomes 6 and the next round
    // offers the remaining 4.
    ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else {
      broken_ = true;
    }
  }
  // Cleared even after a failure, so a later flush does not send the remainder.
  out_.clear();
}

std::optional<std::pair<int, int>> TerminalDevice::size() const {
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::pair<int, int>{ws.ws_col, ws.ws_row};
}

Result<TerminalDevice::Wait> TerminalDevice::wait(const WakePipe& wake, int timeoutMs) const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs);
  if (n < 0 && errno != EINTR) return fail(Error(std::string("read terminal: ") + std::strerror(errno)));
  Wait w;
  if (n <= 0) return w;
  if ((fds[1].revents & POLLIN) != 0) {
    wake.drain();
    w.woken = true;
  }
  // A hangup or error counts as input, so that the caller goes on to read() and learns there that
  // the terminal is gone.
  w.input = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return w;
}

Result<std::string> TerminalDevice::read() const {
  char buf[4096];
  ssize_t got = ::read(fd_, buf, sizeof buf);
  if (got > 0) return std::string(buf, static_cast<std::size_t>(got));
  // Zero bytes means end of file, not an empty read, and falls through to the failure.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return std::string();
  return fail(Error("read terminal: the terminal went away"));
}

void TerminalDevice::discardInput(int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[1000];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // Polling in slices of 20 ms keeps the deadline checked while the terminal is silent.
    if (::poll(&p, 1, 20) == 1 && ::read(fd_, buf, sizeof buf) <= 0) break;
  }
}

}  // namespace tarvinel::platform
