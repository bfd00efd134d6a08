// What a web browser may do with the gateway. A page can send a plain POST to 127.0.0.1
// without a preflight, and a page on a name the attacker rebinds to 127.0.0.1 reaches the
// gateway as its own origin: so a request that carries an Origin passes only when --cors-origin
// allows it, and on loopback only the names of this machine are answered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarvinel::server {

// One --cors-origin: an exact origin ("http://localhost:3000") or one that ends in '*', which
// allows every origin that starts with what comes before it ("vscode-webview://*"); '*' alone
// allows every origin.
Result<void> checkCORSOrigin(std::string_view pattern);
bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// Whether a Host header names this machine, for a gateway that listens on loopback at port:
// a loopback address, "localhost", a name under ".localhost", "host.docker.internal" (a
// container's name for the Mac), or the Mac's own host name with or without ".local"; each
// alone or with ":port". Names are compared without regard to case or a final dot.
bool hostAllowed(std::string_view host, int port, std::string_view ownName);

}  // namespace tarvinel::server
