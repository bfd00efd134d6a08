// The log viewer: the end of the server log in a view as large as the terminal, long lines
// wrapped to its width, scrolled by keys and the wheel, following new lines while at the end.
#pragma once

#include <string>
#include <vector>

#include "dashboard/frame.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

// The log as the viewer shows it: plain text wrapped to the view's width, one string a row.
std::vector<std::string> logRows(const Ui& ui);
// How many log rows the view shows.
int logHeight(const Ui& ui);
// Moves the view by delta rows (clamped); at the end it follows new lines again.
void scrollLog(Ui& ui, int delta);
ViewRecord logView(const Ui& ui);

}  // namespace tarvinel::dashboard
