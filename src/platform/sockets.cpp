#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/terminal.h"

namespace tarvinel::platform {

namespace {

// A fresh unix stream socket (close-on-exec) and the address of path.
Result<std::pair<UniqueFd, sockaddr_un>> unixSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return fail(errorf("socket path too long: %s", path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0 || !setCloseOnExec(fd.get())) return fail(Error::sys("socket", path, errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return std::make_pair(std::move(fd), addr);
}

}  // namespace

Result<UniqueFd> listenUnix(const std::string& path, int backlog) {
  auto s = unixSocket(path);
  if (!s) return fail(s.error());
  auto& [fd, addr] = *s;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0) {
    return fail(Error::sys("listen unix", path, errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::sys("chmod", path, errno));
  return std::move(fd);
}

Result<void> connectUnix(const std::string& path) {
  auto s = unixSocket(path);
  if (!s) return fail(s.error());
  auto& [fd, addr] = *s;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::sys("connect", path, errno));
  }
  return {};
}

bool loopbackPortFree(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0 || !setCloseOnExec(fd.get())) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

int freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0 || !setCloseOnExec(fd.get())) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

namespace {

// The host's address: IPv4 or IPv6, numeric only ("localhost" is 127.0.0.1).
std::optional<sockaddr_storage> hostAddress(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  std::string text = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool numericHost(const std::string& host) {
  socklen_t len = 0;
  return hostAddress(host, 0, len).has_value();
}

bool loopbackHost(const std::string& host) {
  socklen_t len = 0;
  auto addr = hostAddress(host, 0, len);
  if (!addr) return false;
  if (addr->ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&*addr)->sin_addr.s_addr) >> 24) == 127;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&*addr)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a6);
}

Result<UniqueFd> listenTCP(const std::string& host, int port, int backlog) {
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  socklen_t len = 0;
  auto addr = hostAddress(host, port, len);
  if (!addr) return fail(errorf("listen tcp %s: not a numeric address", where));
  UniqueFd fd(::socket(addr->ss_family, SOCK_STREAM, 0));
  if (fd.get() < 0 || !setCloseOnExec(fd.get())) return fail(Error::sys("listen tcp", where, errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), len) != 0 || ::listen(fd.get(), backlog) != 0) {
    return fail(Error::sys("listen tcp", where, errno));
  }
  return fd;
}

void shutdownSocket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

void raiseOpenFileLimit(unsigned want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

struct HangupWatch::Impl {
  struct Watch {
    int fd;
    std::function<void()> gone;
  };
  WakePipe wakePipe;
  std::mutex mu;  // guards what follows; never held while a gone runs
  std::map<std::uint64_t, Watch> watched;
  std::uint64_t nextKey = 0;
  bool stopping = false;
  std::mutex reportMu;  // held while a gone runs, so that unwatch can wait for it to end
  std::thread thread;

  enum class Seen { Nothing, Gone, Alive };
  // What poll's answer for a watched socket means, reading nothing.
  static Seen look(int fd, short revents) {
    if (revents & POLLNVAL) return Seen::Alive;  // no longer a descriptor: its watch is ending
    if (revents & POLLIN) {
      char byte;
      ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return Seen::Alive;
      if (n == 0) return Seen::Gone;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Seen::Nothing;
      return errno == ENOTSOCK ? Seen::Alive : Seen::Gone;
    }
    return (revents & (POLLHUP | POLLERR)) ? Seen::Gone : Seen::Nothing;
  }
  void report(std::uint64_t key, Seen seen) {
    std::lock_guard reporting(reportMu);
    std::function<void()> gone;
    {
      std::lock_guard lock(mu);
      auto it = watched.find(key);
      if (it == watched.end()) return;  // unwatched meanwhile
      gone = std::move(it->second.gone);
      watched.erase(it);
    }
    if (seen == Seen::Gone) gone();
  }
  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> keys;
    for (;;) {
      fds.assign(1, pollfd{wakePipe.readEnd(), POLLIN, 0});
      keys.assign(1, 0);
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        for (const auto& [key, w] : watched) {
          fds.push_back({w.fd, POLLIN, 0});
          keys.push_back(key);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents != 0) wakePipe.drain();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Seen seen = look(fds[i].fd, fds[i].revents);
        if (seen != Seen::Nothing) report(keys[i], seen);
      }
    }
  }
};

HangupWatch::HangupWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HangupWatch>> HangupWatch::start() {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();
  } catch (const std::runtime_error& e) {
    return fail(Error(e.what()));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<HangupWatch>(new HangupWatch(std::move(impl)));
}

HangupWatch::~HangupWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wakePipe.wake();
  impl_->thread.join();
}

std::uint64_t HangupWatch::watch(int fd, std::function<void()> gone) {
  std::uint64_t key;
  {
    std::lock_guard lock(impl_->mu);
    key = ++impl_->nextKey;
    impl_->watched.emplace(key, Impl::Watch{fd, std::move(gone)});
  }
  impl_->wakePipe.wake();
  return key;
}

void HangupWatch::unwatch(std::uint64_t key) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->watched.erase(key);
  }
  // A gone already under way ends before this returns; none can start for key now.
  std::lock_guard waitForReport(impl_->reportMu);
}

}  // namespace tarvinel::platform
