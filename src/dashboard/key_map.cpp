/*
 * Finds the action for a key by walking a table in order: bindings whose scope doesn't hold on the
 * page are skipped, and the first press with the same name wins. Move presses carry a direction
 * word as the action's value, so arrows and letters ask for the same thing. The table is built on
 * the first call and shared by reference afterwards.
 */
#include "dashboard/key_map.h"

namespace tarvinel::dashboard {

bool holdsOn(KeyScope scope, Page page) {
  switch (scope) {
    case KeyScope::All: return true;
    case KeyScope::Lists: return page == Page::Models || page == Page::Library;
    case KeyScope::Models: return page == Page::Models;
    case KeyScope::Library: return page == Page::Library;
    case KeyScope::Buttons: return page == Page::Server || page == Page::Settings;
  }
  // The enumerators all return above; this is for a value outside them.
  return false;
}

const std::vector<KeyBinding>& keyMap() {
  // j k and g G walk lists and buttons as ↓ ↑ and Home End do.
  auto moveBy = [](std::string_view key, const char* where) { return KeyPress{key, Action(Act::Move, 0, where)}; };
  // A key may stand in several bindings as long as their scopes share no page, as "enter" does for
  // Models, Library and Buttons. Where scopes overlap, the earlier binding hides the later one.
  static const std::vector<KeyBinding> map = {
      {"↑ ↓  j k",
       "Move the cursor",
       KeyScope::Lists,
       {moveBy("up", "up"), moveBy("down", "down"), moveBy("k", "up"), moveBy("j", "down")}},
      {"PgUp PgDn", "Move a page", KeyScope::Lists, {moveBy("pgup", "pgup"), moveBy("pgdown", "pgdown")}},
      {"Home End  g G",
       "First or last row",
       KeyScope::Lists,
       {moveBy("home", "home"), moveBy("end", "end"), moveBy("g", "home"), moveBy("G", "end")}},
      {"Enter", "Open the model or family", KeyScope::Models, {{"enter", Act::Press}}},
      {"Enter", "Open the model's menu", KeyScope::Library, {{"enter", Act::Press}}},
      {"/", "Search the catalog", KeyScope::Models, {{"/", Act::Search}}},
      {"h", "Search Hugging Face", KeyScope::Models, {{"h", Act::HubSearch}}},
      // A page of buttons has no pages of rows: PgUp and PgDn step as ↑ and ↓ do.
      {"↑ ↓  j k",
       "Focus the next button",
       KeyScope::Buttons,
       {moveBy("up", "up"), moveBy("down", "down"), moveBy("k", "up"), moveBy("j", "down"), moveBy("pgup", "pgup"),
        moveBy("pgdown", "pgdown")}},
      {"Home End  g G",
       "First or last button",
       KeyScope::Buttons,
       {moveBy("home", "home"), moveBy("end", "end"), moveBy("g", "home"), moveBy("G", "end")}},
      {"Enter", "Press the focused button", KeyScope::Buttons, {{"enter", Act::Press}}},
      {"Tab", "Focus the next button", KeyScope::All, {{"tab", Act::FocusNext}, {"shift+tab", Act::FocusPrevious}}},
      {"← →", "Switch pages", KeyScope::All, {{"left", Act::PageLeft}, {"right", Act::PageRight}}},
      {"?", "This list", KeyScope::All, {{"?", Act::Keys}}},
      {"q  Esc", "Quit (downloads stay resumable)", KeyScope::All, {{"q", Act::Quit}, {"esc", Act::Quit}}},
  };
  return map;
}

// On Library, "j" matches in the first binding and gives Move with "down"; "h" is bound for Models
// alone, so there it gives nullopt.
std::optional<Action> keyAction(Page page, std::string_view key) {
  for (const auto& binding : keyMap()) {
    if (!holdsOn(binding.scope, page)) continue;
    for (const auto& press : binding.presses) {
      if (press.key == key) return press.action;
    }
  }
  return std::nullopt;
}

}  // namespace tarvinel::dashboard
