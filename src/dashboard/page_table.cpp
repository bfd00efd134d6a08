/*
 * Keeps the pages in one fixed array whose order is the ring: placeOf finds a page's place, and
 * the lookup and the neighbour step index by it.
 */
#include "dashboard/page_table.h"

#include <array>

#include "dashboard/view.h"

namespace tarvinel::dashboard {

namespace {

const std::array kPages{
    PageEntry{Page::Models, "models", Act::Models, drawModels},
    PageEntry{Page::Library, "library", Act::Library, drawLibrary},
    PageEntry{Page::Server, "server", Act::Server, drawServer},
    PageEntry{Page::Settings, "settings", Act::Settings, drawSettings},
};

int placeOf(Page page) {
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if (kPages[i].page == page) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace

std::span<const PageEntry> pageTable() { return kPages; }

const PageEntry& pageEntry(Page page) { return kPages[static_cast<std::size_t>(placeOf(page))]; }

Page neighbourPage(Page page, int step) {
  const int n = static_cast<int>(kPages.size());
  // The second modulo lifts a negative remainder: from place 0, step -1 gives -1, then 3, the last
  // page.
  return kPages[static_cast<std::size_t>(((placeOf(page) + step) % n + n) % n)].page;
}

}  // namespace tarvinel::dashboard
