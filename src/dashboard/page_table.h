// The dashboard's pages, in the order of their tabs and of the ring that ← and → walk: each with
// its name, the action that shows it and the function that draws it.
#pragma once

#include <span>
#include <string_view>

#include "dashboard/actions.h"
#include "dashboard/frame.h"
#include "dashboard/ui.h"

namespace tarvinel::dashboard {

struct PageEntry {
  Page page;
  std::string_view name;  // the tab's word and the frame's name: "models"
  Act act;                // the action that shows it
  void (*draw)(const Ui& ui, FrameWriter& s);
};

std::span<const PageEntry> pageTable();
const PageEntry& pageEntry(Page page);
// The page step places from this one in the ring (-1: the one to the left).
Page neighbourPage(Page page, int step);

}  // namespace tarvinel::dashboard
