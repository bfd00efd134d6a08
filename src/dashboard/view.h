// Drawing: the whole screen from the record, every time. View picks the resize request, the
// page frame or (with a popup or input open) the popup over it; pageFrame() is the page
// alone with its targets, which the keyboard's focus ring reads too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dashboard/frame.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

ViewRecord View(const Ui& ui);
Frame pageFrame(const Ui& ui);

// What a mouse event on the page frame (targets as drawn) asks for.
std::optional<Msg> pageMouse(Page page, const std::vector<HitTarget>& targets, const MouseEvent& event);

// The server's state word: "Starting", "Stopping", "Stopped", "Running" or "Loading model".
std::string statusText(const Ui& ui);
// "<title> · <format>" for a catalog model, else the name itself.
std::string modelName(const Ui& ui, const std::string& name);

// The pages, drawn into rows 5 and on.
void drawModels(const Ui& ui, FrameWriter& s);
void drawLibrary(const Ui& ui, FrameWriter& s);
void drawServer(const Ui& ui, FrameWriter& s);
void drawSettings(const Ui& ui, FrameWriter& s);

}  // namespace tarvinel::dashboard
