// Everything a button, a menu option, a row or the wheel can ask of the dashboard, as a typed
// value, and the one table that says how each is handled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvinel::dashboard {

enum class Act : std::uint8_t {
  // The controls of an open text input or menu.
  InputSave,
  InputCancel,
  InputClear,
  InputFocus,
  PopupSelect,
  PopupMove,
  LogScroll,
  // The page, when nothing covers it: paging, the wheel, rows, the endpoint; and the page's keys
  // (a move by the key in value, the page ring, the Tab ring, Enter, the keys popup).
  Next,
  Previous,
  Scroll,
  CatalogRow,
  FamilyToggle,
  InstalledRow,
  SelectEndpoint,
  Move,
  PageLeft,
  PageRight,
  FocusNext,
  FocusPrevious,
  Press,
  Keys,
  // Menu choices that lead to another menu.
  ServerPick,
  Variant,
  HubOpen,
  HubBack,
  // Always allowed, a task running or not.
  Close,
  Quit,
  Logs,
  FamilyMenu,
  Variants,
  PrecisionMenu,
  Details,
  Doctor,
  Search,
  Models,
  Library,
  Server,
  Settings,
  Cancel,
  Resume,
  Refresh,
  Dismiss,
  OpenFamily,
  ToggleFamilies,
  ClearSearch,
  ReadyModel,
  ChooseModel,
  ServerModel,
  SelectedLibrary,
  CopyEndpoint,
  ServerSelect,
  FilterFamily,
  FilterPrecision,
  // Tasks, one at a time.
  Add,
  Directory,
  Download,
  Start,
  Stop,
  Import,
  Update,
  Verify,
  Remove,
  HubPull,
  // Opens the removal popup of the active model, and the Hugging Face search (anytime).
  RemoveMenu,
  HubSearch,
  Count
};

struct Action {
  Act act = Act::Close;
  int index = 0;      // the row, option, variant or step it is about
  std::string value;  // the model or filter value it names
  Action() = default;
  Action(Act a, int i = 0, std::string v = {})
      : act(a), index(i), value(std::move(v)) {}  // NOLINT: a plain Act is an action
  bool operator==(const Action&) const = default;
};

// The action's name, as targets and the focus name it ("installed-row", "server-pick").
std::string_view actionName(Act act);
enum class Page : std::uint8_t;
// The action that shows the page.
Act pageAction(Page page);

}  // namespace tarvinel::dashboard
