// The managed server as clients see it: the control socket's place, the Status record, and the
// status, stop and log operations.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "platform/http.h"
#include "server/server_records.h"

namespace tarvinel::server {

Json toJSON(const Status& s);
Result<Status> statusFromJSON(const Json& j);

// /tmp/tarvinel-<uid>-<12 hex digits of SHA-256(home)>/control.sock; the folder is created 0700
// and refused unless it is a real directory of this user with no group or other bits.
Result<std::string> socketPath(const App& app);

inline constexpr std::size_t kMaxStatusBody = 16384;

// One request on the control socket (2 s for the whole exchange, a fresh connection each time).
Result<std::pair<platform::HttpResponse, std::string>> control(const Context& ctx, const App& app,
                                                               const std::string& method, const std::string& path);

// Never fails: no answer is a stopped server; an unreadable one sets Error.
Status currentStatus(const Context& ctx, const App& app);

// Asks the supervisor to stop and waits (up to 12 s) until its socket falls silent, then removes
// the launch agent's job.
Result<void> Stop(const Context& ctx, const App& app);

// The gateway's loaded engines as it describes them (a JSON array); none when no gateway runs
// (no server, or one serving a single model).
Result<std::optional<Json>> Processes(const Context& ctx, const App& app);

// Writes the last 64 KiB of server.log (or of the gateway's engine for model), then (with
// follow) what is appended, until the context ends. False when there is no log yet (nothing is
// written then). For a terminal, control characters other than newline and tab are written
// escaped (a name in a hand-edited config.json cannot move the cursor or forge a line's
// colour); otherwise the bytes go as they are.
Result<bool> Logs(const Context& ctx, const App& app, std::ostream& out, bool follow, const std::string& model = "",
                  bool forTerminal = false);
// The last 12 lines of the last 8 KiB of server.log, for short displays.
std::string logTail(const App& app);
// The last bytes of server.log (at most limit), starting at a line; "No server logs yet." when
// there is none, the reason when it cannot be read.
std::string logEnd(const App& app, std::size_t limit);

}  // namespace tarvinel::server
