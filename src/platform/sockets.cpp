/*
 * Opens listening sockets on a unix path or a TCP address, tests and picks loopback ports, and
 * raises the limit on open files. Host text goes through hostAddress, which does no name lookup,
 * so the host checks and listenTCP agree on what is valid. The listeners report failures as
 * errors, while the port functions answer false or 0.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvinel::platform {

namespace {

// A fresh unix stream socket (close-on-exec) and the address of path.
Result<std::pair<UniqueFd, sockaddr_un>> unixSocket(const std::string& path) {
  sockaddr_un addr{};
  // The comparison leaves room for the terminating NUL copied below: where sun_path has 108 bytes,
  // as on Linux, the longest path accepted is 107.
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
  // bind creates the socket file and fails when something already exists at path. Nothing here
  // removes that file, before or afterwards, so this is up to the caller.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0) {
    return fail(Error::sys("listen unix", path, errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::sys("chmod", path, errno));
  // fd is a structured binding into s and not a local variable, so a plain return would try to
  // copy it.
  return std::move(fd);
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
  // On Linux, two sockets with address reuse may both bind a port while neither listens, so listen
  // completes the test. The answer holds only for this moment.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

int freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0 || !setCloseOnExec(fd.get())) return 0;
  // The port stays 0, which asks the system to choose one, and getsockname reads the choice back.
  // Nothing reserves the port after the return, so a caller must expect that another process may
  // take it first.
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
  // Both pointers view the same storage, which is large enough for either family. len is set only
  // on success and tells how many of its bytes bind should be given.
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
  // An IPv6 host is bracketed so that its colons stay apart from the port's: "::1" and 8080 read
  // "[::1]:8080". This text is only for messages.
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

std::uint64_t raiseOpenFileLimit(unsigned want) {
  rlimit limit{};
  // A result of 0 means that the limit could not be read, not that it is zero.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= want) return limit.rlim_cur;
  rlim_t ceiling = limit.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit past OPEN_MAX whatever the hard limit says.
  ceiling = std::min<rlim_t>(ceiling, OPEN_MAX);
#endif
  rlimit raised = limit;
  // With want at 4096, a ceiling of 1024 gives 1024 and one of 8192 gives 4096. The hard limit is
  // passed back unchanged, since an unprivileged process could not raise it again after lowering
  // it.
  raised.rlim_cur = ceiling == RLIM_INFINITY ? want : std::min<rlim_t>(want, ceiling);
  // If the system refuses, the old limit still applies and is what the caller is told.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

}  // namespace tarvinel::platform
