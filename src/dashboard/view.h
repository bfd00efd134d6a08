// Drawing: the whole screen from the record, every time. View picks the resize request, the
// dashboard frame or (with a popup or input open) the popup over it; dashboard() is the frame
// alone with its targets, which the keyboard's focus ring reads too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dashboard/frame.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

ViewRecord View(const Ui& ui);
Frame dashboard(const Ui& ui);

// What a mouse event on the dashboard frame (targets as drawn) asks for.
std::optional<Msg> dashboardMouse(const std::string& page, const std::vector<HitTarget>& targets,
                                  const MouseEvent& event);

// The server's state word: "Starting", "Stopping", "Stopped", "Running" or "Loading model".
std::string statusText(const Ui& ui);
// "<title> · <format>" for a catalog model, else the name itself.
std::string modelName(const Ui& ui, const std::string& name);

// The pages, drawn into rows 5 and on.
void drawModels(const Ui& ui, Screen& s);
void drawLibrary(const Ui& ui, Screen& s);
void drawServer(const Ui& ui, Screen& s);
void drawSettings(const Ui& ui, Screen& s);

}  // namespace tarvinel::dashboard
