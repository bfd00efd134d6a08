// The action table: for every action, its name and when it may run, and the handler that runs
// it. Buttons, menu options and rows name actions by their Act, so none can name one the table
// lacks: the table has one entry per Act, in order, which the compiler checks.
#include "dashboard/actions.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/log_view.h"
#include "dashboard/page_table.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

// When an action may run.
enum class Scope : std::uint8_t {
  Control,  // an open input's or menu's own controls: always
  Page,     // the page: only when no menu or input covers it; takes the focus with it
  Submenu,  // a menu choice that opens another menu
  Anytime,  // closes the menu, then runs, a task running or not
  Task,     // closes the menu, then runs unless a task is running
};

using Handler = Step (*)(Ui, const Action&);

// run takes the whole Ui by value and hands it back inside the Step, so a handler changes its own
// copy and its caller keeps nothing but what is returned.
struct Entry {
  Act act;
  const char* name;
  Scope scope;
  Handler run;
};

// Ends a handler that has no command to send: the record goes back with Cmd::none().
Step same(Ui ui) { return {std::move(ui), Cmd::none()}; }

// An index into the list means another row once a filter has changed, so the cursor returns to row
// 0 and the opened families are forgotten. The filters themselves are left alone; clearFilters
// empties those, and clearSearch needs both.
void resetBrowsing(Ui& ui) {
  ui.catalogSelected = 0;
  ui.expandedFamilies.clear();
  ui.catalogHeader.clear();
}

// Leaves the cursor where it was, so a caller must place it afterwards: resume does so with
// showEntry, clearSearch with resetBrowsing.
void clearFilters(Ui& ui) {
  ui.catalogQuery.clear();
  ui.family.clear();
  ui.precision.clear();
}

// Puts the cursor on the visible row of the entry's title (the row that shows it, now that it
// is the chosen variant), with its family open.
void showEntry(Ui& ui, const records::ModelRelease& entry, bool byName) {
  // The variant and the open family are written before visibleCatalog is called, so that the rows
  // searched below are built from the new choice.
  ui.variants[modelGroup(entry)] = entry.Name;
  ui.expandedFamilies[catalogFamily(entry)] = true;
  ui.catalogHeader.clear();
  auto visible = visibleCatalog(ui);
  for (std::size_t i = 0; i < visible.size(); ++i) {
    // By name, the row must show exactly this entry; otherwise the first row of the same group
    // will do. When no row matches, catalogSelected keeps its earlier value.
    if (byName ? visible[i].Name == entry.Name : modelGroup(visible[i]) == modelGroup(entry)) {
      ui.catalogSelected = static_cast<int>(i);
      break;
    }
  }
}

// --- Controls of an input or a menu ---------------------------------------------------------

Step inputCancel(Ui ui, const Action&) {
  // While mode is anything but None, handleAction drops page and menu actions, so this line is
  // what gives the page back. The typed text stays in ui.input.
  ui.mode = InputMode::None;
  ui.fieldError.clear();
  return same(std::move(ui));
}

Step inputClear(Ui ui, const Action&) {
  ui.input.clear();
  ui.inputFocus = 0;
  ui.cursor = 0;
  return same(std::move(ui));
}

Step inputFocus(Ui ui, const Action&) {
  ui.inputFocus = 0;
  // The cursor counts code points, not bytes: for "né", three bytes long, it lands at 2, just
  // after the last character.
  ui.cursor = static_cast<int>(runeCount(ui.input));
  return same(std::move(ui));
}

// The options are built afresh from the record, so an index from an earlier, longer menu can lie
// past the end; it is ignored, as is a negative one. The choice goes to performMenu and not to
// handleAction, which would refuse it while the menu is still open.
Step popupSelect(Ui ui, const Action& a) {
  auto options = menuOptions(ui);
  if (a.index < 0 || a.index >= static_cast<int>(options.size())) return same(std::move(ui));
  return performMenu(std::move(ui), options[static_cast<std::size_t>(a.index)].action);
}

Step popupMove(Ui ui, const Action& a) {
  int n = static_cast<int>(menuOptions(ui).size());
  // index is a signed step, and the selection stops at the ends instead of wrapping: in a menu of
  // 4, a step of 1 from row 3 stays on 3. The empty menu needs its own case because std::clamp
  // must not be given an upper bound of -1 below a lower bound of 0.
  ui.popupSelected = n == 0 ? 0 : std::clamp(ui.popupSelected + a.index, 0, n - 1);
  return same(std::move(ui));
}

Step logScroll(Ui ui, const Action& a) {
  if (ui.popup == Popup::Logs) scrollLog(ui, a.index);
  return same(std::move(ui));
}

// --- The page -------------------------------------------------------------------------------

Step catalogRow(Ui ui, const Action& a) {
  ui.catalogHeader.clear();
  ui.catalogSelected = a.index;
  ui.catalogFocus = true;
  // handleAction has just put the focus on the clicked element; clearing it leaves the row cursor
  // in charge.
  ui.focus.clear();
  return same(std::move(ui));
}

// The counterpart of catalogRow: it writes the library's own cursor, and catalogFocus goes false
// so that the two lists do not both claim the cursor.
Step installedRow(Ui ui, const Action& a) {
  ui.selected = a.index;
  ui.catalogFocus = false;
  ui.focus.clear();
  return same(std::move(ui));
}

// Keeps the focus handleAction has set, unlike the row handlers, and copies nothing; that is left
// to copyEndpoint.
Step selectEndpoint(Ui ui, const Action&) {
  setNotice(ui, "Endpoint selected. Press Enter or choose Copy endpoint.");
  return same(std::move(ui));
}

// --- Menu choices ---------------------------------------------------------------------------

Step serverPick(Ui ui, const Action& a) {
  ui.navigate(Page::Server);
  // With a server already running the page still opens, but the picked model is dropped and the
  // selection stays as it was.
  if (ui.status.Running) return same(std::move(ui));
  // The menu carries the model's name, not its position, so a list that changed while the menu was
  // open cannot select the wrong model. A negative index means the name is gone.
  if (int i = ui.firstModelIndex(a.value); i >= 0) {
    ui.selected = i;
  } else {
    setNotice(ui, "That model is no longer installed. Choose another model.", true);
  }
  return same(std::move(ui));
}

Step variant(Ui ui, const Action& a) {
  auto variants = modelVariants(ui);
  if (a.index >= 0 && a.index < static_cast<int>(variants.size())) {
    const auto& v = variants[static_cast<std::size_t>(a.index)];
    ui.variants[modelGroup(v)] = v.Name;
    ui.expandedFamilies[catalogFamily(v)] = true;
    ui.catalogHeader.clear();
    // A precision filter could hide the very format just chosen, so it goes before the list is
    // filtered again. The family filter and the search text stay for now.
    ui.precision.clear();
    auto filtered = filteredCatalog(ui);
    // The search text is given up only when the chosen entry is still missing from the filtered
    // list, and the notice tells the user why it vanished.
    if (std::none_of(filtered.begin(), filtered.end(), [&](const auto& m) { return m.Name == v.Name; })) {
      ui.catalogQuery.clear();
      setNotice(ui, "Search cleared to show the selected format.");
    }
    showEntry(ui, v, false);
  }
  // Reached for an index out of range too: the user then returns to the model's menu with nothing
  // changed.
  ui.openPopup(Popup::Model);
  return same(std::move(ui));
}

// One handler serves both filter acts, told apart by act. An empty value leaves that filter unset,
// the same state clearFilters writes.
Step filter(Ui ui, const Action& a) {
  (a.act == Act::FilterFamily ? ui.family : ui.precision) = a.value;
  resetBrowsing(ui);
  ui.focus.clear();
  return same(std::move(ui));
}

// An act not named in this chain opens the precision menu, so a further menu act needs its own
// branch as well as its table entry.
Step openMenu(Ui ui, const Action& a) {
  ui.openPopup(a.act == Act::Logs         ? Popup::Logs
               : a.act == Act::FamilyMenu ? Popup::Family
               : a.act == Act::Variants   ? Popup::Variants
                                          : Popup::Precision);
  // A filter menu opens on the filter chosen now.
  if (a.act == Act::FamilyMenu || a.act == Act::PrecisionMenu) {
    const std::string& chosen = a.act == Act::FamilyMenu ? ui.family : ui.precision;
    // menuOptions is given nothing but the record, so the popup has to be open before its options
    // are asked for.
    auto options = menuOptions(ui);
    // With no filter chosen the loop does not run, and the selection stays where opening the popup
    // left it.
    for (std::size_t i = 0; i < options.size() && !chosen.empty(); ++i) {
      if (options[i].action.value == chosen) ui.popupSelected = static_cast<int>(i);
    }
  }
  if (a.act == Act::Logs) ui.logFollow = true;
  // The command is made before the return because a braced list is evaluated from left to right:
  // written after std::move(ui) there, nextSnapshot would read a record already moved from.
  Cmd read = a.act == Act::Logs ? nextSnapshot(ui) : Cmd::none();
  return {std::move(ui), std::move(read)};
}

Step details(Ui ui, const Action&) {
  ui.openPopup(Popup::Model);
  return same(std::move(ui));
}

Step doctor(Ui ui, const Action&) {
  ui.openPopup(Popup::Doctor);
  return {std::move(ui), systemFacts()};
}

Step search(Ui ui, const Action&) {
  openInput(ui, InputMode::Search);
  return same(std::move(ui));
}

Step navigate(Ui ui, const Action& a) {
  // Pages are found through the page table, so a new page needs a row there and no branch here. An
  // act without a row changes nothing.
  for (const auto& p : pageTable()) {
    if (p.act == a.act) ui.navigate(p.page);
  }
  return same(std::move(ui));
}

Step cancel(Ui ui, const Action&) {
  if (!ui.downloading) return same(std::move(ui));
  setNotice(ui, "Pausing download…");
  // This only asks for the pause: downloading is not cleared here. The command takes ui.download
  // before the record is moved.
  Cmd pause = Cmd::run("cancel", effect::CancelPull{ui.download});
  return {std::move(ui), std::move(pause)};
}

Step resume(Ui ui, const Action&) {
  // The catalog is tried first, then the hub downloads; a name found in neither leaves everything
  // as it is.
  const auto* paused = ui.catalogEntry(ui.pausedDownload);
  if (paused == nullptr) {
    auto hub = ui.hubDownloads.find(ui.pausedDownload);
    if (hub == ui.hubDownloads.end()) return same(std::move(ui));
    // Copied out of the map, because the record that holds the map is moved into the very call
    // that needs the model.
    records::ModelRelease model = hub->second;
    return beginHubDownload(std::move(ui), model);
  }
  // Copied before the record is changed, so the entry stays usable through the steps below. Their
  // order matters: the filters go first so that they cannot hide the entry, showEntry then puts
  // the cursor on it, and beginDownload, which is passed no name, comes last.
  records::ModelRelease entry = *paused;
  clearFilters(ui);
  ui.navigate(Page::Models);
  showEntry(ui, entry, true);
  return beginDownload(std::move(ui));
}

// The preview has no release service to ask, no update to install and no hub to search: those
// three answer at once instead of opening the real path's first question.
Step refresh(Ui ui, const Action&) {
  if (ui.previewing) {
    setNotice(ui, "Catalog is up to date.");
    return same(std::move(ui));
  }
  // A catalog load under way is not doubled by a second request.
  if (ui.catalogLoading) return same(std::move(ui));
  ui.catalogLoading = true;
  ui.catalogRefresh = true;
  return {std::move(ui), loadCatalog()};
}

Step dismiss(Ui ui, const Action&) {
  bool error = ui.noticeError;  // dismissing clears the text only
  setNotice(ui, "");
  ui.noticeError = error;
  // With both names gone, readyModel and resume have no download left to act on.
  ui.completedDownload.clear();
  ui.pausedDownload.clear();
  return same(std::move(ui));
}

Step clearSearch(Ui ui, const Action&) {
  // Goes further than the search text: the family and precision filters are emptied as well.
  clearFilters(ui);
  resetBrowsing(ui);
  return same(std::move(ui));
}

Step readyModel(Ui ui, const Action&) {
  ui.navigate(Page::Library);
  // The name is looked up before it is cleared below. A model not found leaves the selection
  // alone, but the library still opens.
  if (int i = ui.lastModelIndex(ui.completedDownload); i >= 0) ui.selected = i;
  ui.completedDownload.clear();
  return same(std::move(ui));
}

Step serverModel(Ui ui, const Action&) {
  ui.navigate(Page::Library);
  if (int i = ui.firstModelIndex(ui.status.Model); i >= 0) {
    ui.selected = i;
  } else {
    setNotice(ui, "The running model is not registered in this library.");
  }
  return same(std::move(ui));
}

Step selectedLibrary(Ui ui, const Action&) {
  // The active model is taken before navigate, while the page and cursor it was chosen with still
  // hold. Without one, the page does not change.
  if (auto m = activeModel(ui)) {
    ui.navigate(Page::Library);
    if (int i = ui.lastModelIndex(m->Name); i >= 0) ui.selected = i;
  }
  return same(std::move(ui));
}

Step copyEndpoint(Ui ui, const Action&) {
  setNotice(ui, "Endpoint sent to your terminal clipboard.");
  // Made before the record is moved, since the endpoint is worked out from it.
  Cmd copy = Cmd::clipboard(ui.serverEndpoint());
  return {std::move(ui), std::move(copy)};
}

Step serverSelect(Ui ui, const Action&) {
  if (ui.status.Running) {
    ui.navigate(Page::Server);
  } else if (!ui.models.empty()) {
    ui.openPopup(Popup::ServerSelect);
    // Set after openPopup, so the menu opens on the library's current row. The clamp covers a
    // stale selection: with 3 models and selected at 5, it gives 2. This branch has at least one
    // model, so the upper bound is never below 0.
    ui.popupSelected = std::clamp(ui.selected, 0, static_cast<int>(ui.models.size()) - 1);
  } else {
    ui.navigate(Page::Models);
  }
  return same(std::move(ui));
}

// --- Tasks ----------------------------------------------------------------------------------

Step startServer(Ui ui, const Action& a) {
  // The checks run from running server to missing model to missing runtime, and each one that
  // fails opens the page where the user can go on. No task starts until all three have passed.
  if (ui.status.Running) {
    ui.navigate(Page::Server);
    return same(std::move(ui));
  }
  auto m = activeModel(ui);
  if (!m || !ui.installed(m->Name)) {
    ui.navigate(Page::Library);
    setNotice(ui, "Choose an installed model to start serving.");
    return same(std::move(ui));
  }
  if (ui.config.Runtime.empty()) {
    ui.navigate(Page::Settings);
    setNotice(ui, "Install the runtime with Update Tarvinel, then start your model.");
    return same(std::move(ui));
  }
  ui.navigate(Page::Server);
  ui.operation = Operation::StartingServer;
  // An offered free port is taken only if it is still the one on record: an option made for 8081
  // is ignored once freePort has become 8082, and the start goes ahead with serverPort unchanged.
  if (a.index == 1 && a.value == std::to_string(ui.freePort)) ui.serverPort = ui.freePort;
  Cmd task = startTask(
      ui, effect::StartServer{m->Name, "Server started. It stays running when you close Tarvinel.", ui.serverPort});
  return {std::move(ui), std::move(task)};
}

// Stop and Update ask first: the popup's option runs them again, confirmed (index 1). Stopping
// cannot be undone, so its question opens on Cancel: Enter twice does not stop a server.
bool confirmFirst(Ui& ui, const Action& a) {
  // True means the question is now open and the caller must return without acting; false means the
  // answer has been given.
  if (a.index == 1) return false;
  ui.openPopup(Popup::Confirm);
  ui.confirm = a.act;
  // Has to follow openPopup, so that this row is the one the menu opens on.
  if (a.act == Act::Stop) ui.popupSelected = 1;
  return true;
}

Step stopServer(Ui ui, const Action& a) {
  // Tested before the question, so none is asked with nothing to stop, and again on the confirmed
  // run, since the server may have ended while the question was open.
  if (!ui.status.Running) return same(std::move(ui));
  if (confirmFirst(ui, a)) return same(std::move(ui));
  ui.operation = Operation::StoppingServer;
  Cmd task = startTask(ui, effect::StopServer{"Server stopped."});
  return {std::move(ui), std::move(task)};
}

Step input(Ui ui, const Action& a) {
  openInput(ui, a.act == Act::Add ? InputMode::Add : InputMode::Directory);
  return same(std::move(ui));
}

Step download(Ui ui, const Action&) { return beginDownload(std::move(ui)); }

Step importLocal(Ui ui, const Action&) {
  ui.operation = Operation::FindingModels;
  Cmd task = startTask(ui, effect::ImportLocal{});
  return {std::move(ui), std::move(task)};
}

Step update(Ui ui, const Action& a) {
  if (ui.previewing) {
    setNotice(ui, "Tarvinel is up to date.");
    return same(std::move(ui));
  }
  // Nothing to replace: the release's version is the program's and the runtime's.
  if (!ui.releaseVersion.empty() && ui.releaseVersion == ui.programVersion && ui.releaseVersion == ui.config.Runtime) {
    setNotice(ui, "Tarvinel and its runtime are up to date (" + ui.releaseVersion + ").");
    return same(std::move(ui));
  }
  // Comes after the checks above, so an up-to-date program raises no question. An empty
  // releaseVersion does not count as up to date and does reach it.
  if (confirmFirst(ui, a)) return same(std::move(ui));
  ui.operation = Operation::Updating;
  Cmd task = startTask(ui, effect::UpdateTarvinel{"Update installed. Reopen Tarvinel to use it."});
  return {std::move(ui), std::move(task)};
}

// The registered model the cursor is on, when it is one.
std::optional<std::string> installedActive(const Ui& ui) {
  auto m = activeModel(ui);
  if (!m || !ui.installed(m->Name)) return std::nullopt;
  // Returns a copy of the name, which stays good after the caller has changed or moved the record.
  return m->Name;
}

Step verifyModel(Ui ui, const Action&) {
  auto name = installedActive(ui);
  if (!name) return same(std::move(ui));
  ui.operation = Operation::Verifying;
  // Progress starts from zero, so the figures of an earlier check are not shown for this one.
  ui.verifyDone = ui.verifyTotal = 0;
  Cmd task = startTask(ui, effect::VerifyModel{*name});
  return {std::move(ui), std::move(task)};
}

Step removeMenu(Ui ui, const Action&) {
  auto name = installedActive(ui);
  if (!name) return same(std::move(ui));
  // Replaced as a whole, so nothing is left from a model asked about before.
  ui.removal = {*name};
  ui.openPopup(Popup::Remove);
  // The name may be read after the record is moved here, because it is a local copy and not part
  // of ui. The menu is already open when this check is sent.
  return {std::move(ui), Cmd::run("removal-check", effect::RemovalCheck{*name})};
}

Step removeModel(Ui ui, const Action& a) {
  // The name comes from the action, not from the cursor, which may have moved since the menu
  // opened. It is tested again here because the model may have been removed or put into service
  // meanwhile.
  const std::string& name = a.value;
  if (name.empty() || !ui.installed(name)) return same(std::move(ui));
  if (ui.serving(name)) {
    setNotice(ui, name + " is being served; stop the server before removing it.", true);
    return same(std::move(ui));
  }
  ui.operation = Operation::Removing;
  // Index 1 is not the confirmation confirmFirst looks for; it is passed on as the effect's second
  // value.
  Cmd task = startTask(ui, effect::RemoveModel{name, a.index == 1});
  return {std::move(ui), std::move(task)};
}

// Changes the record and nothing else.
template <void (*F)(Ui&)>
Step only(Ui ui, const Action&) {
  // F is a template argument, not a captured value, so each instance is a plain function that fits
  // the table's Handler pointer.
  F(ui);
  return same(std::move(ui));
}

// The paging moves of the catalog and the library.
template <int Direction>
Step page(Ui ui, const Action& a) {
  // Direction 0 takes the signed step from the action; 1 and -1 move by a list's height, so with a
  // height of 12 Previous moves by -12.
  moveSelection(ui, Direction == 0 ? a.index : Direction * ui.listHeight());
  return same(std::move(ui));
}

// Toggles the family at the cursor, where familyToggle takes the row from the action.
void openFamily(Ui& ui) { toggleFamily(ui, catalogCursor(ui)); }
void chooseModel(Ui& ui) { ui.navigate(ui.models.empty() ? Page::Models : Page::Library); }

// Nothing is left to do: performMenu has closed the menu before this runs.
Step closeMenu(Ui ui, const Action&) { return same(std::move(ui)); }
Step quit(Ui ui, const Action&) { return {std::move(ui), Cmd::quit()}; }
Step familyToggle(Ui ui, const Action& a) {
  toggleFamily(ui, a.index);
  return same(std::move(ui));
}
Step submit(Ui ui, const Action&) { return submitInput(std::move(ui)); }

// Lookup is by position, so a new Act needs its entry at the same place as in the enum. The scope
// decides which checks apply: a handler that starts a task belongs under Task, or it would run
// beside a task already going.
constexpr std::array<Entry, static_cast<std::size_t>(Act::Count)> kActions = {{
    {Act::InputSave, "input-save", Scope::Control, submit},
    {Act::InputCancel, "input-cancel", Scope::Control, inputCancel},
    {Act::InputClear, "input-clear", Scope::Control, inputClear},
    {Act::InputFocus, "input-focus", Scope::Control, inputFocus},
    {Act::PopupSelect, "popup-select", Scope::Control, popupSelect},
    {Act::PopupMove, "popup-move", Scope::Control, popupMove},
    {Act::LogScroll, "log-scroll", Scope::Control, logScroll},
    {Act::Next, "next", Scope::Page, page<1>},
    {Act::Previous, "previous", Scope::Page, page<-1>},
    {Act::Scroll, "scroll", Scope::Page, page<0>},
    {Act::CatalogRow, "catalog-row", Scope::Page, catalogRow},
    {Act::FamilyToggle, "family-toggle", Scope::Page, familyToggle},
    {Act::InstalledRow, "installed-row", Scope::Page, installedRow},
    {Act::SelectEndpoint, "select-endpoint", Scope::Page, selectEndpoint},
    {Act::Move, "move", Scope::Page, keyMove},
    {Act::PageLeft, "page-left", Scope::Page, keyPage},
    {Act::PageRight, "page-right", Scope::Page, keyPage},
    {Act::FocusNext, "focus-next", Scope::Page, keyFocus},
    {Act::FocusPrevious, "focus-previous", Scope::Page, keyFocus},
    {Act::Press, "press", Scope::Page, keyPress},
    {Act::Keys, "keys", Scope::Page, keysPopup},
    {Act::ServerPick, "server-pick", Scope::Submenu, serverPick},
    {Act::Variant, "variant", Scope::Submenu, variant},
    {Act::HubOpen, "hub-open", Scope::Submenu, hubOpen},
    {Act::HubBack, "hub-back", Scope::Submenu, hubBack},
    {Act::Close, "close", Scope::Anytime, closeMenu},
    {Act::Quit, "quit", Scope::Anytime, quit},
    {Act::Logs, "logs", Scope::Anytime, openMenu},
    {Act::FamilyMenu, "family", Scope::Anytime, openMenu},
    {Act::Variants, "variants", Scope::Anytime, openMenu},
    {Act::PrecisionMenu, "precision", Scope::Anytime, openMenu},
    {Act::Details, "details", Scope::Anytime, details},
    {Act::Doctor, "doctor", Scope::Anytime, doctor},
    {Act::Search, "search", Scope::Anytime, search},
    {Act::Models, "models", Scope::Anytime, navigate},
    {Act::Library, "library", Scope::Anytime, navigate},
    {Act::Server, "server", Scope::Anytime, navigate},
    {Act::Settings, "settings", Scope::Anytime, navigate},
    {Act::Cancel, "cancel", Scope::Anytime, cancel},
    {Act::Resume, "resume", Scope::Anytime, resume},
    {Act::Refresh, "refresh", Scope::Anytime, refresh},
    {Act::Dismiss, "dismiss", Scope::Anytime, dismiss},
    {Act::OpenFamily, "open-family", Scope::Anytime, only<openFamily>},
    {Act::ToggleFamilies, "toggle-families", Scope::Anytime, only<toggleAllFamilies>},
    {Act::ClearSearch, "clear-search", Scope::Anytime, clearSearch},
    {Act::ReadyModel, "ready-model", Scope::Anytime, readyModel},
    {Act::ChooseModel, "choose-model", Scope::Anytime, only<chooseModel>},
    {Act::ServerModel, "server-model", Scope::Anytime, serverModel},
    {Act::SelectedLibrary, "selected-library", Scope::Anytime, selectedLibrary},
    {Act::CopyEndpoint, "copy-endpoint", Scope::Anytime, copyEndpoint},
    {Act::ServerSelect, "server-select", Scope::Anytime, serverSelect},
    {Act::FilterFamily, "family-filter", Scope::Anytime, filter},
    {Act::FilterPrecision, "precision-filter", Scope::Anytime, filter},
    {Act::Add, "add", Scope::Task, input},
    {Act::Directory, "directory", Scope::Task, input},
    {Act::Download, "download", Scope::Task, download},
    {Act::Start, "start", Scope::Task, startServer},
    {Act::Stop, "stop", Scope::Task, stopServer},
    {Act::Import, "import", Scope::Task, importLocal},
    {Act::Update, "update", Scope::Task, update},
    {Act::Verify, "verify", Scope::Task, verifyModel},
    {Act::Remove, "remove", Scope::Task, removeModel},
    {Act::HubPull, "hub-pull", Scope::Task, hubPull},
    {Act::RemoveMenu, "remove-menu", Scope::Anytime, removeMenu},
    {Act::HubSearch, "hub-search", Scope::Anytime, hubSearch},
}};

// A forgotten last entry is caught too: std::array fills the gap with zeros, whose act is 0 and
// does not match its index.
constexpr bool inOrder() {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (static_cast<std::size_t>(kActions[i].act) != i) return false;
  }
  return true;
}
static_assert(inOrder(), "the action table holds every Act once, in the enum's order");

// act must be below Act::Count, as the index is not checked.
const Entry& entry(Act act) { return kActions[static_cast<std::size_t>(act)]; }

}  // namespace

std::string_view actionName(Act act) { return entry(act).name; }

Act pageAction(Page page) { return pageEntry(page).act; }

// Controls run before the test for an open menu or input, since they belong to it; other actions
// are dropped while one covers the page. The focus moves after that test, so a dropped action does
// not shift it.
Step handleAction(Ui ui, const UiActionMsg& msg) {
  const Entry& e = entry(msg.action.act);
  if (e.scope == Scope::Control) return e.run(std::move(ui), msg.action);
  if (ui.popup != Popup::None || ui.mode != InputMode::None) return same(std::move(ui));
  ui.focus = msg.focusID;
  if (e.scope == Scope::Page) return e.run(std::move(ui), msg.action);
  return performMenu(std::move(ui), msg.action);
}

// Unlike handleAction, it neither tests for an open menu or input nor moves the focus, so the
// caller must have settled that a page action may run.
Step runKey(Ui ui, const Action& action) {
  const Entry& e = entry(action.act);
  if (e.scope == Scope::Page || e.scope == Scope::Control) return e.run(std::move(ui), action);
  return performMenu(std::move(ui), action);
}

// action must not refer into the record passed with it, since that is moved on to the handler
// while action is still being read.
Step performMenu(Ui ui, const Action& action) {
  const Entry& e = entry(action.act);
  // Runs with the menu still open, so the handler itself decides what replaces it.
  if (e.scope == Scope::Submenu) return e.run(std::move(ui), action);
  // Closed before the handler runs, because many handlers open a popup of their own, which closing
  // afterwards would shut again.
  ui.popup = Popup::None;
  ui.fieldError.clear();
  ui.popupSelected = 0;
  ui.inputFocus = 0;
  // Tested after the menu has closed, so a refused task still returns the user to the page, where
  // the notice gives the reason.
  if (e.scope == Scope::Task && ui.busy) {
    setNotice(ui, kTaskRunning);
    return same(std::move(ui));
  }
  return e.run(std::move(ui), action);
}

}  // namespace tarvinel::dashboard
