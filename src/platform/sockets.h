// Sockets beyond what the HTTP client does: the control socket's listener and the port check.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/files.h"

namespace tarvinel::platform {

// A unix stream socket listening at path (mode 0600), with room for backlog waiting
// connections. A path too long for a socket address fails with "socket path too long: <path>".
Result<UniqueFd> listenUnix(const std::string& path, int backlog);

// Whether a TCP listener could bind 127.0.0.1:port right now.
bool loopbackPortFree(int port);

// A port no one listens on at 127.0.0.1 now, as the system hands one out; 0 when it cannot.
int freeLoopbackPort();

// Whether host is a numeric address (IPv4, or IPv6 without brackets), or "localhost".
bool numericHost(const std::string& host);
// Whether host names this machine's loopback: 127.0.0.0/8, ::1, or "localhost".
bool loopbackHost(const std::string& host);

// A TCP socket listening on host (numeric, or "localhost" for 127.0.0.1) at port, close-on-exec
// and with address reuse; "listen tcp <host>:<port>: <reason>" when it cannot.
Result<UniqueFd> listenTCP(const std::string& host, int port, int backlog);

// Ends both directions of a connected socket without closing its descriptor, so that whoever
// owns the descriptor sees the end of the connection and closes it. Errors are ignored: the
// peer may already be gone.
void shutdownSocket(int fd);

// Raises this process's soft limit on open descriptors to at least want, as far as the hard
// limit allows (on macOS, OPEN_MAX at most); a lower limit is a best effort, not an error. The
// soft limit after.
std::uint64_t raiseOpenFileLimit(unsigned want);

}  // namespace tarvinel::platform
