// The dashboard's behaviour: the starting record, the first commands, Update for every message,
// and the commands that read the outside world (server, library, configuration, catalog,
// machine) on background threads.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "dashboard/ui.h"
#include "home/app.h"

namespace tarvinel::dashboard {

// The starting record with the embedded catalog; fails when that cannot be decoded.
Result<Ui> newDashboard(const App& app, const Context& ctx);

Cmd Init(const Ui& ui);
Step Update(Ui ui, const Msg& msg);

// A one-shot timer of exactly one second that yields a TickMsg.
Cmd pulse();
// Background reads, each on a copy of what it needs from the record as it is now.
Cmd snapshot(const Ui& ui);
Cmd loadCatalog(const Ui& ui);
Cmd systemFacts(const Ui& ui);

// Input (keys, paste, actions from clicks and Enter).
Step updateKey(Ui ui, const KeyMsg& key);
Step handleAction(Ui ui, const std::string& action, int index, const std::string& focusID);
void moveSelection(Ui& ui, int step);

}  // namespace tarvinel::dashboard
