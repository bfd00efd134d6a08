// The dashboard's behaviour: the starting record, the first commands, Update for every message,
// and the commands that read the outside world (server, library, configuration, catalog,
// machine) on background threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// The snapshot of the next number, for a refresh outside the tick (after an action, a popup that
// reads the log): any older one still out is dropped when it arrives.
Cmd nextSnapshot(Ui& ui);
Cmd loadCatalog(const Ui& ui);
Cmd systemFacts(const Ui& ui);

// Input: keys, paste, and the actions that clicks and Enter produce.
Step updateKey(Ui ui, const KeyMsg& key);
Step updatePaste(Ui ui, const PasteMsg& paste);
Step handleAction(Ui ui, const std::string& action, int index, const std::string& focusID);
void moveSelection(Ui& ui, int step);
void cycleFocus(Ui& ui, bool forward);
void movePageFocus(Ui& ui, const std::string& key);

// Menus and tasks.
struct MenuOption {
  std::string label;
  std::string action;
  bool operator==(const MenuOption&) const = default;
};
std::vector<MenuOption> menuOptions(const Ui& ui);
Step performMenu(Ui ui, const std::string& action);
Step beginDownload(Ui ui);
// Starts a task: marks the record busy and returns the command that runs op on a background
// thread and ends in a ResultMsg with message (on success) and op's error.
using Task = std::function<Result<void>()>;
Cmd action(Ui& ui, const std::string& message, Task op);
Step onResult(Ui ui, const ResultMsg& result);

// Text input.
void openInput(Ui& ui, const std::string& mode);
Step inputKey(Ui ui, const KeyMsg& key);
void insertText(Ui& ui, std::string_view text);
Step submitInput(Ui ui);
inline constexpr std::size_t kMaxInput = 4096;

}  // namespace tarvinel::dashboard
