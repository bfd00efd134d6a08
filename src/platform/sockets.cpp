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
#include <cstring>
#include <utility>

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

void shutdownSocket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

void raiseOpenFileLimit(unsigned want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarvinel::platform
