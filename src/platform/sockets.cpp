#include "platform/sockets.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarvinel::platform {

void shutdownSocket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

void raiseOpenFileLimit(unsigned want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarvinel::platform
