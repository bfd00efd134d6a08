// Names for what the terminal reports, in the words the key handling speaks.
#pragma once

#include <string>
#include <string_view>

#include "dashboard/ui.h"

namespace tarvinel::dashboard {

struct KeyModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
};

// A typed character: its text ("q", "/", "é"), with "ctrl+" or "alt+" in front when those were
// held ("ctrl+c"); a space is "space".
std::string charKeyName(std::string_view text, KeyModifiers mods);
// A named key as the terminal library calls it ("ArrowUp", "PageDown", "Tab" ...): "up",
// "pgdown", "shift+tab" ...; an unknown key is its lower-cased name.
std::string namedKeyName(std::string_view atom, KeyModifiers mods);

// A mouse report decoded from the raw SGR button code (wheel bit 64, motion bit 32, button in
// the low two bits) and whether it was a press, a release or a motion.
MouseEvent mouseEvent(int x, int y, int rawButton, MouseAction action);

}  // namespace tarvinel::dashboard
