// The steps Update is made of, for the dashboard model's own files and its tests; the terminal
// program and everything else use update.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dashboard/update.h"

namespace tarvinel::dashboard {

// While a server runs (its uptime is shown), a TickMsg at the clock's next whole second.
Cmd clock(const Ui& ui);
// Reads of the outside world, each with what it needs from the record as it is now.
Cmd snapshot(const Ui& ui);
// The snapshot of the next number, read at once, for a refresh after an action or when what a
// snapshot must read changed: any older one still out is dropped when it arrives.
Cmd nextSnapshot(Ui& ui);
// The snapshot of the next number as a watch of what the record shows now.
Cmd watch(Ui& ui);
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

// A notice (an error when error is set) in place of the last one.
void setNotice(Ui& ui, std::string text, bool error = false);

// Menus and tasks.
// A menu option's or a button's action: the menu closes first (unless the action opens another),
// and a task waits for none to be running.
Step performMenu(Ui ui, const Action& action);
// A key's action from the key map: the page's own at once, the others as a menu choice would.
Step runKey(Ui ui, const Action& action);
// The page keys' actions (input.cpp).
Step keyMove(Ui ui, const Action& a);
Step keyPage(Ui ui, const Action& a);
Step keyFocus(Ui ui, const Action& a);
Step keyPress(Ui ui, const Action& a);
Step keysPopup(Ui ui, const Action& a);
// What a task asked for while another runs says.
inline constexpr const char* kTaskRunning = "A task is already running. You can keep browsing.";
Step beginDownload(Ui ui);
// Start server met a port another program holds: the popup offers the next free one.
Step onPortTaken(Ui ui, const PortTakenMsg& msg);
// Starts the download of the model (a task): from the hub when hub names it ("repository@commit").
Cmd startDownload(Ui& ui, const records::ModelRelease& model, std::string hub);
Step onRemoval(Ui ui, const RemovalMsg& msg);
Step onVerified(Ui ui, const VerifiedMsg& msg);
// Starts a task: marks the record busy and returns the command that carries it out.
Cmd startTask(Ui& ui, Effect task);
Step onResult(Ui ui, const ResultMsg& result);

// Hugging Face: the search input, its results and one result's popup, checks and pulls.
Step hubSearch(Ui ui, const Action& a);
Step hubOpen(Ui ui, const Action& a);
Step hubBack(Ui ui, const Action& a);
Step hubPull(Ui ui, const Action& a);
// A hub download begun or resumed: the model as its check found it.
Step beginHubDownload(Ui ui, const records::ModelRelease& model);
Step submitHubSearch(Ui ui, std::string query);
Step onHubResults(Ui ui, const HubResultsMsg& msg);
Step onHubChecked(Ui ui, const HubCheckedMsg& msg);
// The next result to check (the open one first) while a hub popup is open and none is out.
Cmd nextHubCheck(Ui& ui);
std::vector<MenuOption> hubResultOptions(const Ui& ui);
std::vector<MenuOption> hubModelOptions(const Ui& ui);
// The hub popups' titles and text, for width cells.
std::string hubTitle(const Ui& ui);
std::vector<std::string> hubLines(const Ui& ui, int width);

// Text input. The searches take text while a task runs; the other inputs start tasks.
inline bool typedWhileBusy(InputMode mode) { return mode == InputMode::Search || mode == InputMode::Hub; }
void openInput(Ui& ui, InputMode mode);
Step inputKey(Ui ui, const KeyMsg& key);
void insertText(Ui& ui, std::string_view text);
Step submitInput(Ui ui);
inline constexpr std::size_t kMaxInput = 4096;

}  // namespace tarvinel::dashboard
