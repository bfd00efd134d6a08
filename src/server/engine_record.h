// The record of a running engine, engine.json in the home folder, which lets the next command
// find an engine whose supervisor was killed and end it.
#pragma once

#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"

namespace tarvinel::server {

// Written by the supervisor while it holds server.lock, right after the engine starts: its
// process id and start mark. Removed once the engine has been reaped, before the lock goes.
Result<void> recordEngine(const App& app, int pid);
void forgetEngine(const App& app);

// Ends the engine of a supervisor that died (killed, or the machine's power cut) the way stop
// would: SIGTERM, SIGKILL after 10 s. Only a recorded engine with no supervisor holding
// server.lock counts, and only while the process with that id is the one that was recorded (the
// same start mark), so an id reused by another program is never signalled. True when an engine
// was ended; a stale record is removed either way.
Result<bool> endOrphanedEngine(const Context& ctx, const App& app);

// The process id of such an orphaned engine, found without signalling anything or changing the
// record; none when there is no record, a supervisor holds server.lock, or the recorded process
// has ended.
std::optional<int> orphanedEngine(const App& app);

}  // namespace tarvinel::server
