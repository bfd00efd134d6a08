// The popup box drawn over the dimmed dashboard, and its mouse handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/frame.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

// The box's text lines (each exactly D − 4 cells, inside the border) and its targets, whose
// rows and columns count from the box's top-left border corner.
struct PopupBox {
  int width = 0;  // D, border included
  std::vector<Styled> lines;
  std::vector<HitTarget> targets;
};
PopupBox popupBox(const Ui& ui);
// The cells of a line of text inside the box (D − 4).
int popupTextWidth(const Ui& ui);

// Words filled into lines of at most width cells (a longer word is a line of its own).
std::vector<std::string> wrapWords(std::string_view text, int width);

// Text from outside (a log) made plain: tabs as spaces, terminal escape sequences removed.
std::string withoutEscapes(const std::string& text);

// The dimmed frame with the box over it, and a mouse handler that knows only the box.
ViewRecord popupView(const Ui& ui, const Frame& frame);
std::optional<Msg> popupMouse(bool inputOpen, const std::vector<HitTarget>& targets, int bx, int by,
                              const MouseEvent& event);

}  // namespace tarvinel::dashboard
