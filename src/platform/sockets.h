// Sockets beyond what the HTTP client does.
#pragma once

namespace tarvinel::platform {

// Ends both directions of a connected socket without closing its descriptor, so that whoever
// owns the descriptor sees the end of the connection and closes it. Errors are ignored: the
// peer may already be gone.
void shutdownSocket(int fd);

// Raises this process's soft limit on open descriptors to at least want, as far as the hard
// limit allows; a lower limit is a best effort, not an error.
void raiseOpenFileLimit(unsigned want);

}  // namespace tarvinel::platform
