// The page's keys, bound to actions: one map that the key handling dispatches from and the keys
// popup ("?") lists. Keys of an open input, menu or the log viewer are theirs, not the map's.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "dashboard/actions.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

// The pages a binding holds on.
enum class KeyScope : std::uint8_t {
  All,
  Lists,  // Models and Library, whose rows the keys move through
  Models,
  Library,
  Buttons,  // Server and Settings, whose buttons the keys focus
};
bool holdsOn(KeyScope scope, Page page);

struct KeyPress {
  std::string_view key;  // as the terminal's names give it: "up", "j", "shift+tab"
  Action action;
};

// One line of the keys popup and the presses it stands for.
struct KeyBinding {
  std::string_view label;  // the keys as the popup writes them: "↑ ↓  j k"
  std::string_view help;   // what they do
  KeyScope scope;
  std::vector<KeyPress> presses;
};

// In the order the keys popup lists them.
const std::vector<KeyBinding>& keyMap();
// What the key asks for on the page, when the map binds it there.
std::optional<Action> keyAction(Page page, std::string_view key);

}  // namespace tarvinel::dashboard
