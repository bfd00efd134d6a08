// Keys, paste, focus and text input over Update, without a terminal.
#include <gtest/gtest.h>

#include <set>

#include "core/cells.h"
#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/key_map.h"
#include "dashboard/page_table.h"
#include "dashboard/update_internal.h"
#include "dashboard/view.h"
#include "dashboard_fixtures.h"

namespace tarvinel::dashboard {
namespace {

// Feeds key, paste and action messages to Update and checks the record and the command that come
// back; the commands are compared but not run. The helpers take the record by value, so one record
// can serve as the start of several key sequences without being reset. Where a test needs a
// button, it asks the drawn page for its click targets and uses their ids as the focus, so layout,
// focus and key handling are tested together. A click goes the other way: pageMouse turns a
// position into a message, and Update acts on it.
Ui fixture() { return fixtures::libraryRecord(); }

// Keeps the whole step, so a test can look at the command as well as the record. With the text
// left empty the key arrives by name alone and inserts nothing into a field.
Step key(Ui ui, const std::string& name, const std::string& text = "") {
  return Update(std::move(ui), KeyMsg{name, text});
}

// Presses the keys in order, each on the record the one before left, and drops their commands. A
// test that cares about the command of a key calls key() instead.
Ui keys(Ui ui, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // Counting characters rather than bytes lets "é", two bytes long, type itself in the editing
    // table, while "up" or "ctrl+u" carries no text.
    bool typed = runeCount(n) == 1;  // a single character types itself
    ui = key(std::move(ui), n, typed ? n : "").ui;
  }
  return ui;
}

// The targets belong to the record as it is now. After a change that moves or disables a button
// they have to be asked for again, as the focus tests do for each record.
std::vector<HitTarget> targets(const Ui& ui) { return pageFrame(ui).targets; }

// Gives the first target with the action, disabled or not. The result points into the list passed
// in, so with a temporary list it may be used only within the same expression, as the calls that
// go straight on to id() do.
const HitTarget& targetFor(const std::vector<HitTarget>& all, Act action) {
  for (const auto& t : all) {
    if (t.action.action.act == action) return t;
  }
  // Static, so the reference is still valid after the return. The failure is recorded without
  // ending the test, and the caller goes on with a default target.
  static HitTarget none;
  ADD_FAILURE() << "no target " << actionName(action);
  return none;
}

// The key map is what the page's keys do and what "?" lists: on every page, each line it holds
// there is in the keys popup as drawn, no key is bound twice (the second would never run), and
// each key pressed does what its action does.
TEST(DashboardKeys, TheKeyMapIsWhatTheKeysDoAndWhatTheHelpLists) {
  for (const auto& page : pageTable()) {
    Ui ui = fixture();
    ui.navigate(page.page);
    // Read once for each page, from a copy with the popup open. The record itself stays without a
    // popup, so the presses below reach the page and not the help.
    const std::string help = View(key(ui, "?").ui).frame.text();
    // Made anew for each page: the same key may mean different things on two pages, and only a
    // second binding on one page is an error.
    std::set<std::string_view> bound;
    for (const auto& binding : keyMap()) {
      if (!holdsOn(binding.scope, page.page)) continue;
      std::string line = padCells(binding.label, 16) + std::string(binding.help);
      EXPECT_NE(help.find(line), std::string::npos) << page.name << ": " << line << "\n" << help;
      for (const auto& press : binding.presses) {
        EXPECT_TRUE(bound.insert(press.key).second) << page.name << ": " << press.key << " is bound twice";
        ASSERT_EQ(keyAction(page.page, press.key), press.action) << page.name << ": " << press.key;
        // The same action by two routes: the key through Update, and the action handed straight to
        // runKey. They are compared by the text they draw and the names of their commands.
        Step pressed = key(ui, std::string(press.key), runeCount(press.key) == 1 ? std::string(press.key) : "");
        Step acted = runKey(ui, press.action);
        EXPECT_EQ(View(pressed.ui).frame.text(), View(acted.ui).frame.text()) << page.name << ": " << press.key;
        EXPECT_EQ(fixtures::cmdNames(pressed.cmd), fixtures::cmdNames(acted.cmd)) << page.name << ": " << press.key;
      }
    }
  }
}

TEST(DashboardKeys, LayersDecideWhatAKeyDoes) {
  // The last three columns are what the record should hold after the key. They are compared only
  // in rows where the key does not quit.
  struct Case {
    std::string layer;  // "page", "popup", "input"
    Page page;
    std::string key;
    bool quits;
    InputMode mode;  // after the key
    Popup popup;
    std::string input;
  };
  using enum InputMode;
  const Case cases[] = {
      {"page", Page::Models, "q", true, None, Popup::None, ""},
      {"popup", Page::Models, "q", false, None, Popup::Family, ""},
      {"input", Page::Models, "q", false, Search, Popup::None, "q"},
      {"input", Page::Models, "esc", true, Search, Popup::None, ""},
      {"popup", Page::Library, "ctrl+c", true, None, Popup::Family, ""},
      {"page", Page::Models, "/", false, Search, Popup::None, ""},
      {"page", Page::Library, "/", false, None, Popup::None, ""},
      {"popup", Page::Models, "/", false, None, Popup::Family, ""},
  };
  // The key "q" shows the layers best: it quits from the bare page, does nothing to an open popup,
  // and becomes a letter in the search field.
  for (const auto& c : cases) {
    Ui ui = fixture();
    ui.navigate(c.page);
    if (c.layer == "popup") ui.openPopup(Popup::Family);
    if (c.layer == "input") openInput(ui, InputMode::Search);
    auto step = key(ui, c.key, c.key.size() == 1 ? c.key : "");
    EXPECT_EQ(step.cmd.kind == Cmd::Kind::Quit, c.quits) << c.layer << " " << c.key;
    // A key that quits is judged by its command alone, so the other columns of such a row carry no
    // expectation.
    if (c.quits) continue;
    EXPECT_EQ(step.ui.mode, c.mode) << c.layer << " " << c.key;
    EXPECT_EQ(step.ui.popup, c.popup) << c.layer << " " << c.key;
    EXPECT_EQ(step.ui.input, c.input) << c.layer << " " << c.key;
  }
}

TEST(DashboardKeys, PopupKeysWrapAndEnterChooses) {
  Ui ui = fixture();
  ui.openPopup(Popup::Family);
  int n = static_cast<int>(menuOptions(ui).size());  // All families, 5 families, Cancel
  ASSERT_EQ(n, 7);
  // The popup opens on row 0, so going up wraps to row 6 of the seven. Each line starts from the
  // same untouched record.
  EXPECT_EQ(keys(ui, {"up"}).popupSelected, n - 1);
  EXPECT_EQ(keys(ui, {"shift+tab"}).popupSelected, n - 1);
  ui.popupSelected = n - 1;
  EXPECT_EQ(keys(ui, {"tab"}).popupSelected, 0);
  EXPECT_EQ(keys(ui, {"down"}).popupSelected, 0);
  ui.popupSelected = 99;  // clamped first
  EXPECT_EQ(keys(ui, {"left"}).popupSelected, n - 1);
  // The rows are "All families", "Gemma 4", then "Qwen3", so 2 is the third. Enter sets the family
  // filter and closes the popup in one step.
  ui.popupSelected = 2;  // "Qwen3"
  Ui chosen = keys(ui, {"enter"});
  EXPECT_EQ(chosen.family, "Qwen3");
  EXPECT_EQ(chosen.popup, Popup::None);
}

TEST(DashboardKeys, PageKeysMoveTheSelectionOrTheFocus) {
  Ui ui = fixture();
  // With the families open the tree is long enough for a full page step, so the pgdown line can
  // expect exactly listHeight() rows and no stop at the end.
  toggleAllFamilies(ui);
  EXPECT_EQ(catalogCursor(keys(ui, {"end"})), static_cast<int>(catalogTree(ui).size()) - 1);
  EXPECT_EQ(catalogCursor(keys(ui, {"end", "home"})), 0);
  EXPECT_EQ(catalogCursor(keys(ui, {"pgdown"})), catalogCursor(ui) + ui.listHeight());
  EXPECT_EQ(keys(ui, {"right"}).page, Page::Library);
  EXPECT_EQ(keys(ui, {"left"}).page, Page::Settings);
  // The record has two installed models and starts on the first. The second "down" has nowhere to
  // go and stays on 1, so this list stops at its end, unlike the popups, which wrap.
  Ui library = keys(ui, {"right", "down", "down"});
  EXPECT_EQ(library.selected, 1);

  // On the server page the arrows walk the page's enabled targets, preferring "start" first.
  Ui server = fixture();
  server.navigate(Page::Server);
  auto all = targets(server);
  EXPECT_EQ(keys(server, {"down"}).focus, targetFor(all, Act::Start).id());
  // The enabled targets on rows 5 to 25, in drawing order. The bounds leave out the tabs above the
  // page's body, which the arrows do not visit; front and back are then where Home, End and the
  // wraps must land.
  std::vector<HitTarget> body;
  for (const auto& t : all) {
    if (!t.disabled && t.y >= 5 && t.y < 26) body.push_back(t);
  }
  EXPECT_EQ(keys(server, {"home"}).focus, body.front().id());
  EXPECT_EQ(keys(server, {"end"}).focus, body.back().id());
  EXPECT_EQ(keys(server, {"home", "up"}).focus, body.back().id());
  EXPECT_EQ(keys(server, {"end", "down"}).focus, body.front().id());
}

// The gateway serves no one model, so "View model" is disabled: the arrows pass it by, and the
// focus is always on a button that shows it.
TEST(DashboardKeys, TheArrowsPassDisabledButtonsBy) {
  Ui ui = fixture();
  ui.status.Running = true;
  ui.status.Ready = true;
  ui.status.Endpoint = "http://127.0.0.1:8011/v1";
  // An empty list is not the same as no value: it says that a gateway runs and has no model
  // loaded.
  ui.status.Gateway = std::vector<std::string>{};
  ui.navigate(Page::Server);
  auto all = targets(ui);
  const std::string viewModel = targetFor(all, Act::ServerModel).id();
  // Must hold before the walk, since passing by a button that is enabled would prove nothing about
  // disabled ones.
  ASSERT_TRUE(targetFor(all, Act::ServerModel).disabled);
  Ui walk = ui;
  // Four steps down and five up cross the buttons in both directions and go one step beyond where
  // the walk began.
  for (const char* key : {"down", "down", "down", "down", "up", "up", "up", "up", "up"}) {
    walk = keys(walk, {key});
    EXPECT_NE(walk.focus, viewModel) << "after " << key;
    EXPECT_FALSE(walk.focus.empty());
  }
}

TEST(DashboardKeys, TheTabRingHoldsEnabledTargetsAndOnlyTheSelectedRow) {
  Ui ui = fixture();
  ui.navigate(Page::Library);
  auto all = targets(ui);
  Ui first = keys(ui, {"tab"});
  EXPECT_EQ(first.focus, all.front().id());  // the Models tab
  Ui last = keys(ui, {"shift+tab"});
  std::vector<std::string> ring;
  Ui walk = ui;
  // The limit ends the loop even if the focus never comes round. The repeat is looked for before
  // the push, so the ring holds its first id once and its last entry is what shift+tab must reach
  // from no focus.
  for (int i = 0; i < 30; ++i) {
    walk = keys(walk, {"tab"});
    if (!ring.empty() && walk.focus == ring.front()) break;
    ring.push_back(walk.focus);
  }
  EXPECT_EQ(last.focus, ring.back());
  int rows = 0;
  for (const auto& id : ring) {
    if (id.starts_with("installed-row:")) {
      ++rows;
      EXPECT_TRUE(id.starts_with("installed-row:0:")) << id;
    }
  }
  EXPECT_EQ(rows, 1);
  ui.busy = true;  // "Add existing" and "Find models" are disabled now
  for (int i = 0; i < 30; ++i) {
    ui = keys(ui, {"tab"});
    EXPECT_FALSE(ui.focus.starts_with("add:") || ui.focus.starts_with("import:")) << ui.focus;
  }
}

TEST(DashboardKeys, EnterFollowsTheFocusElseThePageDefault) {
  Ui ui = fixture();
  // Nothing focused, the cursor on a closed family: Enter opens it; on its model: the popup.
  Ui opened = keys(ui, {"enter"});
  EXPECT_TRUE(familyOpen(opened, "Qwen3"));
  EXPECT_TRUE(activeModel(opened));
  EXPECT_EQ(keys(opened, {"enter"}).popup, Popup::Model);
  EXPECT_FALSE(familyOpen(keys(opened, {"up", "enter"}), "Qwen3"));

  // A focused button acts; a focus the frame no longer has falls back to the default.
  Ui focused = opened;
  focused.focus = targetFor(targets(focused), Act::Refresh).id();
  auto step = key(focused, "enter");
  EXPECT_TRUE(step.ui.catalogLoading);
  EXPECT_EQ(step.cmd.name, "catalog");
  // The action is right but the numbers after it match no target drawn here, so the focus counts
  // as lost and Enter acts on the model under the cursor.
  focused.focus = "refresh:0:3:40";
  EXPECT_EQ(keys(focused, {"enter"}).popup, Popup::Model);

  // The endpoint copies; a row opens its popup.
  Ui server = fixture();
  server.navigate(Page::Server);
  server.focus = targetFor(targets(server), Act::SelectEndpoint).id();
  step = key(server, "enter");
  // The order inside the batch matters to the lines below: the clipboard text comes first, then
  // the command that lets the notice expire.
  ASSERT_EQ(step.cmd.kind, Cmd::Kind::Batch);
  EXPECT_EQ(step.cmd.batch[0].kind, Cmd::Kind::Clipboard);
  EXPECT_EQ(step.cmd.batch[0].text, "http://127.0.0.1:8011/v1");
  EXPECT_EQ(step.cmd.batch[1].name, "notice") << "its notice expires";
  Ui library = fixture();
  library.navigate(Page::Library);
  library.focus = targetFor(targets(library), Act::InstalledRow).id();
  EXPECT_EQ(keys(library, {"enter"}).popup, Popup::Model);
}

TEST(DashboardActions, ClicksAndWheelTurns) {
  Ui ui = fixture();
  auto all = targets(ui);
  const HitTarget& tab = targetFor(all, Act::Server);
  // A target covers x0 up to, but not including, x1. Both of its outermost columns must hit, and
  // the click on x1 after the loop must miss.
  for (int x : {tab.x0, tab.x1 - 1}) {
    auto msg = pageMouse(Page::Models, all, {x, tab.y, MouseButton::Left, MouseAction::Press});
    ASSERT_TRUE(msg) << x;
    EXPECT_EQ(Update(ui, *msg).ui.page, Page::Server);
  }
  EXPECT_FALSE(pageMouse(Page::Models, all, {tab.x1, tab.y, MouseButton::Left, MouseAction::Press}));

  // A clicked button keeps the focus; a tab or a paging button leaves none.
  auto clicked = handleAction(ui, UiActionMsg{{Act::Refresh, 0}, "refresh:0:21:40"}).ui;
  EXPECT_EQ(clicked.focus, "refresh:0:21:40");
  EXPECT_TRUE(handleAction(ui, UiActionMsg{{Act::Library, 0}, "library:0:2:14"}).ui.focus.empty());

  Ui open = keys(ui, {"enter"});
  // The index of a scroll is a signed number of rows. Opening the family left the cursor on row 1,
  // so 3 takes it to row 4.
  EXPECT_EQ(catalogCursor(handleAction(open, UiActionMsg{{Act::Scroll, 3}, ""}).ui), 4);
  // With a popup open only popup and input actions count.
  open.openPopup(Popup::Model);
  EXPECT_EQ(handleAction(open, UiActionMsg{{Act::Library, 0}, "x"}).ui.page, Page::Models);
  int n = static_cast<int>(menuOptions(open).size());
  // A wheel turn stops at the ends where the arrow keys wrap: 10 lands on the last row and -10 on
  // the first. Choosing row n, one past the end, is ignored and leaves the popup open.
  EXPECT_EQ(handleAction(open, UiActionMsg{{Act::PopupMove, 10}, ""}).ui.popupSelected, n - 1);
  EXPECT_EQ(handleAction(open, UiActionMsg{{Act::PopupMove, -10}, ""}).ui.popupSelected, 0);
  EXPECT_EQ(handleAction(open, UiActionMsg{{Act::PopupSelect, n}, ""}).ui.popup, Popup::Model);
  EXPECT_EQ(handleAction(open, UiActionMsg{{Act::PopupSelect, n - 1}, ""}).ui.popup, Popup::None);  // "Close"
}

TEST(DashboardPaste, GoesOnlyIntoAnOpenFocusedField) {
  struct Case {
    InputMode mode;
    bool popup, busy;
    int focus;
    bool inserted;
  };
  using enum InputMode;
  const Case cases[] = {
      {Search, false, false, 0, true}, {Search, false, true, 0, true}, {Add, false, true, 0, false},
      {Add, false, false, 1, false},   {None, true, false, 0, false},  {Directory, false, false, 0, true},
  };
  for (const auto& c : cases) {
    Ui ui = fixture();
    if (c.popup) ui.openPopup(Popup::Model);
    if (c.mode != InputMode::None) openInput(ui, c.mode);
    // An input can open with text already in it. The cursor counts characters of that text, so it
    // goes back to 0 together with it.
    ui.input.clear();
    ui.cursor = 0;
    ui.busy = c.busy;
    ui.inputFocus = c.focus;
    // The line break at the end of the paste is dropped, so a copied path arrives whole and does
    // not submit the field.
    auto after = Update(ui, PasteMsg{"/Volumes/Models\n"}).ui;
    EXPECT_EQ(after.input, c.inserted ? "/Volumes/Models" : "") << int(c.mode) << " " << c.busy << " " << c.focus;
  }
}

// The text has four characters in seven bytes, so a cursor that counted bytes would fail at once.
// In the first row "left" goes from 4 to 3 and backspace removes "日" before it, leaving "añb" with
// the cursor at 2.
TEST(DashboardTextInput, EditingKeysCountCharacters) {
  struct Case {
    std::vector<std::string> keys;
    std::string input;
    int cursor;
  };
  // The field starts as "añ日b" with the cursor at its end (4).
  const Case cases[] = {
      {{"left", "backspace"}, "añb", 2},
      {{"home", "delete"}, "ñ日b", 0},
      {{"ctrl+a", "right", "right", "x"}, "añx日b", 3},
      {{"end", "delete"}, "añ日b", 4},
      {{"home", "backspace"}, "añ日b", 0},
      {{"ctrl+u"}, "", 0},
      {{"left", "left", "ctrl+e", "é"}, "añ日bé", 5},
      {{"left", "left", "left", "left", "left", "left"}, "añ日b", 0},
      {{"right", "right"}, "añ日b", 4},
  };
  for (const auto& c : cases) {
    Ui ui = fixture();
    openInput(ui, InputMode::Add);
    insertText(ui, "añ日b");
    ui = keys(ui, c.keys);
    EXPECT_EQ(ui.input, c.input) << join(c.keys, " ");
    EXPECT_EQ(ui.cursor, c.cursor) << join(c.keys, " ");
  }
}

TEST(DashboardTextInput, InsertedTextIsCleanedAndBounded) {
  Ui ui = fixture();
  openInput(ui, InputMode::Add);
  // The tab, the line break, the escape character and U+0085 are removed one by one. The printable
  // rest of the colour sequence, "[31m", is ordinary text and stays.
  insertText(ui, "a\tb\r\nc\x1b[31md\u0085e");
  EXPECT_EQ(ui.input, "abc[31mde");
  ui.fieldError = "bad folder";
  ui = keys(ui, {"home", "backspace"});
  EXPECT_EQ(ui.fieldError, "bad folder");  // editing that changes nothing keeps the error
  ui = keys(ui, {"x"});
  EXPECT_TRUE(ui.fieldError.empty());

  Ui paste = fixture();
  openInput(paste, InputMode::Add);
  paste = Update(paste, PasteMsg{std::string(5000, 'p')}).ui;
  EXPECT_EQ(paste.input.size(), kMaxInput);
  EXPECT_EQ(paste.cursor, static_cast<int>(kMaxInput));
  paste.fieldError = "kept";
  // The field is full, so "z" is refused even at the start, and an edit that changes nothing
  // leaves the error in place.
  paste = keys(paste, {"home", "z"});
  EXPECT_EQ(paste.input, std::string(kMaxInput, 'p'));
  EXPECT_EQ(paste.fieldError, "kept");
  // The limit counts characters, not bytes.
  Ui wide = fixture();
  openInput(wide, InputMode::Add);
  // One character short of the limit. Of the two that follow, the first fits and the second is
  // cut, though the text is then longer than kMaxInput in bytes.
  insertText(wide, std::string(4095, 'w'));
  insertText(wide, "日本");
  EXPECT_EQ(runeCount(wide.input), kMaxInput);
  EXPECT_TRUE(wide.input.ends_with("w日"));
}

TEST(DashboardTextInput, FocusButtonsAndSubmitting) {
  Ui ui = fixture();
  openInput(ui, InputMode::Add);
  // The focus has four stops: 0 is the field, 1 submits, 2 clears and 3 cancels. It wraps both
  // ways, so shift+tab from the field reaches Cancel and four tabs come back to it.
  EXPECT_EQ(keys(ui, {"shift+tab"}).inputFocus, 3);
  EXPECT_EQ(keys(ui, {"tab", "tab", "tab", "tab"}).inputFocus, 0);
  insertText(ui, "/models/x");
  Ui cleared = keys(ui, {"tab", "tab", "enter"});
  EXPECT_EQ(cleared.input, "");
  EXPECT_EQ(cleared.inputFocus, 0);
  EXPECT_EQ(cleared.mode, InputMode::Add);
  Ui cancelled = keys(ui, {"shift+tab", "enter"});
  EXPECT_EQ(cancelled.mode, InputMode::None);
  // On a button a letter goes nowhere; the text typed before is kept.
  Ui typedOnButton = keys(ui, {"tab", "z"});
  EXPECT_EQ(typedOnButton.input, "/models/x");

  Ui spaces = fixture();
  openInput(spaces, InputMode::Directory);
  spaces.input = "   ";
  spaces = keys(spaces, {"enter"});
  EXPECT_EQ(spaces.mode, InputMode::Directory);
  EXPECT_EQ(spaces.fieldError, "Enter a value to continue.");

  // Submitting closes the field but keeps its mode and text as pending, from which a failed task
  // can open it again as it was.
  auto step = key(ui, "enter");
  EXPECT_EQ(step.ui.mode, InputMode::None);
  EXPECT_TRUE(step.ui.busy);
  EXPECT_EQ(step.ui.operation, Operation::AddingModel);
  EXPECT_EQ(step.ui.pendingMode, InputMode::Add);
  EXPECT_EQ(step.ui.pendingInput, "/models/x");
  EXPECT_EQ(step.cmd.name, "task");

  // While a task runs the add input ignores keys; the search input does not.
  Ui busy = fixture();
  busy.busy = true;
  openInput(busy, InputMode::Add);
  EXPECT_EQ(keys(busy, {"a", "enter"}).input, "");
  EXPECT_EQ(keys(busy, {"a", "enter"}).mode, InputMode::Add);
  openInput(busy, InputMode::Search);
  // The search runs on Enter, sets the catalog filter even though a task is running, and opens the
  // family that holds the matches.
  Ui searched = keys(busy, {"q", "w", "e", "n", "enter"});
  EXPECT_EQ(searched.catalogQuery, "qwen");
  EXPECT_EQ(searched.mode, InputMode::None);
  EXPECT_TRUE(familyOpen(searched, "Qwen3"));

  // An empty search clears it and closes every family again.
  Ui empty = searched;
  openInput(empty, InputMode::Search);
  empty = keys(empty, {"ctrl+u", "enter"});
  EXPECT_EQ(empty.catalogQuery, "");
  EXPECT_FALSE(familyOpen(empty, "Qwen3"));
  EXPECT_EQ(empty.page, Page::Models);
}

}  // namespace
}  // namespace tarvinel::dashboard
