// The dashboard's behaviour: the first commands and Update for every message. The steps Update
// is made of are in update_internal.h, for the model's own files and its tests.
#pragma once

#include <string>
#include <vector>

#include "dashboard/ui.h"

namespace tarvinel::dashboard {

Cmd Init(const Ui& ui);
Step Update(Ui ui, const Msg& msg);

// The options of the menu open now (the popup's lines and what each does).
struct MenuOption {
  std::string label;
  Action action;
  bool operator==(const MenuOption&) const = default;
};
std::vector<MenuOption> menuOptions(const Ui& ui);
// What finding local models says when it has added that many.
std::string importMessage(int added);

}  // namespace tarvinel::dashboard
