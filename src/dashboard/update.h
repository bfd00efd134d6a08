// The dashboard's behaviour: the starting record, the first commands, Update for every message,
// and the commands that read the outside world (server, library, configuration, catalog,
// machine) on background threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

Cmd Init(const Ui& ui);
Step Update(Ui ui, const Msg& msg);

// A one-shot timer of exactly one second that yields a TickMsg.
Cmd pulse();
// Reads of the outside world, each with what it needs from the record as it is now.
Cmd snapshot(const Ui& ui);
// The snapshot of the next number, for a refresh outside the tick (after an action, a popup that
// reads the log): any older one still out is dropped when it arrives.
Cmd nextSnapshot(Ui& ui);
Cmd loadCatalog();
Cmd systemFacts();

// Input: keys, paste, and the actions that clicks and Enter produce.
Step updateKey(Ui ui, const KeyMsg& key);
Step updatePaste(Ui ui, const PasteMsg& paste);
// An action from a click, a focused Enter or the wheel: the input's and menu's own controls
// always, the rest only when nothing covers the page.
Step handleAction(Ui ui, const UiActionMsg& msg);
void moveSelection(Ui& ui, int step);
void cycleFocus(Ui& ui, bool forward);
void movePageFocus(Ui& ui, const std::string& key);

// Menus and tasks.
struct MenuOption {
  std::string label;
  Action action;
  bool operator==(const MenuOption&) const = default;
};
std::vector<MenuOption> menuOptions(const Ui& ui);
// A menu option's or a button's action: the menu closes first (unless the action opens another),
// and a task waits for none to be running.
Step performMenu(Ui ui, const Action& action);
// What a task asked for while another runs says.
inline constexpr const char* kTaskRunning = "A task is already running. You can keep browsing.";
Step beginDownload(Ui ui);
// Starts a task: marks the record busy and returns the command that carries it out.
Cmd startTask(Ui& ui, Effect task);
Step onResult(Ui ui, const ResultMsg& result);
// What finding local models says when it has added that many.
std::string importMessage(int added);

// Text input.
void openInput(Ui& ui, InputMode mode);
Step inputKey(Ui ui, const KeyMsg& key);
void insertText(Ui& ui, std::string_view text);
Step submitInput(Ui ui);
inline constexpr std::size_t kMaxInput = 4096;

}  // namespace tarvinel::dashboard
