/*
 * Turns raw key and mouse reports into the names and events the dashboard works with. Both key
 * functions hand their modifiers to one helper, which fixes the prefix order, so a key can be
 * matched by comparing whole strings. The mouse code is read bit by bit, the wheel bit first.
 */
#include "dashboard/keys.h"

#include <map>

#include "core/text.h"

namespace tarvinel::dashboard {

namespace {

// Each prefix goes in front of the one before, so the full order is "ctrl+alt+shift+tab".
std::string prefixed(std::string name, KeyModifiers mods, bool withShift) {
  if (withShift && mods.shift) name = "shift+" + name;
  if (mods.alt) name = "alt+" + name;
  if (mods.ctrl) name = "ctrl+" + name;
  return name;
}

}  // namespace

std::string charKeyName(std::string_view text, KeyModifiers mods) {
  if (text == " ") return prefixed("space", mods, true);
  // The shift is already in the character itself ("Q", "?").
  return prefixed(mods.ctrl ? toLower(text) : std::string(text), mods, false);
}

std::string namedKeyName(std::string_view atom, KeyModifiers mods) {
  static const std::map<std::string_view, std::string_view> names = {
      {"Enter", "enter"},         {"NumpadEnter", "enter"}, {"Space", "space"},   {"Tab", "tab"},
      {"Backspace", "backspace"}, {"Delete", "delete"},     {"Insert", "insert"}, {"End", "end"},
      {"Home", "home"},           {"PageDown", "pgdown"},   {"PageUp", "pgup"},   {"ArrowDown", "down"},
      {"ArrowLeft", "left"},      {"ArrowRight", "right"},  {"ArrowUp", "up"},    {"Escape", "esc"},
  };
  auto it = names.find(atom);
  std::string name = it != names.end() ? std::string(it->second) : toLower(atom);
  return prefixed(name, mods, true);
}

MouseEvent mouseEvent(int x, int y, int rawButton, MouseAction action) {
  MouseEvent e{x, y, MouseButton::None, action};
  int low = rawButton & 3;
  // A wheel turn counts as a press whatever action was passed in: 65 is 64 + 1, so WheelDown.
  if ((rawButton & 64) != 0) {
    e.button = low == 0 ? MouseButton::WheelUp : low == 1 ? MouseButton::WheelDown : MouseButton::Other;
    e.action = MouseAction::Press;
    return e;
  }
  if ((rawButton & 128) != 0) {
    e.button = MouseButton::Other;
  } else {
    // Low bits of 3 mean no button: 35 is 32 + 3, a motion with None.
    static const MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                          MouseButton::None};
    e.button = buttons[low];
  }
  if ((rawButton & 32) != 0) e.action = MouseAction::Motion;
  return e;
}

}  // namespace tarvinel::dashboard
