// The record of a running engine, engine.json in the home folder, which lets the next command
// find an engine whose supervisor was killed and end it.
#pragma once

#include <optional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"

namespace tarvinel::server {

// Written by the supervisor while it holds server.lock, right after the engine starts: its
// process id and start mark. Removed once the engine has been reaped, before the lock goes.
Result<void> recordEngine(const App& app, int pid);
// The gateway's engines, all of them (none: the record goes).
Result<void> recordEngines(const App& app, const std::vector<int>& pids);
void forgetEngine(const App& app);

// Ends the engines of a supervisor that died (killed, or the machine's power cut) the way stop
// would: SIGTERM, SIGKILL after 10 s. Only recorded engines with no supervisor holding
// server.lock count, and only while the process with that id is the one that was recorded (the
// same start mark), so an id reused by another program is never signalled. True when an engine
// was ended; a stale record is removed either way.
Result<bool> endOrphanedEngine(const Context& ctx, const App& app);

// The process id of such an orphaned engine (the first, of several), found without signalling anything or changing the
// record; none when there is no record, a supervisor holds server.lock, or the recorded process
// has ended.
std::optional<int> orphanedEngine(const App& app);

}  // namespace tarvinel::server
