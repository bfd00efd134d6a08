// Browsing the catalog: the filtered list, one row per model title, the variants of a model, the
// tree of family headers and model rows, and where the cursor is. Everything is computed from
// the record each time it is asked for; nothing is cached between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dashboard/ui.h"

namespace tarvinel::dashboard {

struct CatalogTreeRow {
  std::string family;
  int modelIndex = -1;  // into the visible list; -1 on a family header row
  int models = 0;       // header rows: visible rows in the family
  int installed = 0;    // header rows: how many of those are installed
  int formats = 0;      // header rows: filtered entries in the family, every variant counted
  bool operator==(const CatalogTreeRow&) const = default;
};

// The lower-cased title (or name) that groups the variants of one model.
std::string modelGroup(const records::ModelRelease& m);
// The family, or "Other models".
std::string catalogFamily(const records::ModelRelease& m);

std::vector<records::ModelRelease> filteredCatalog(const Ui& ui);
std::vector<records::ModelRelease> visibleCatalog(const Ui& ui);
std::vector<records::ModelRelease> modelVariants(const Ui& ui);
std::optional<records::ModelRelease> activeModel(const Ui& ui);
std::vector<CatalogTreeRow> catalogTree(const Ui& ui);
bool familyOpen(const Ui& ui, const std::string& family);
int catalogCursor(const Ui& ui);
bool allFamiliesOpen(const Ui& ui);

void selectCatalogRow(Ui& ui, int row);
void toggleFamily(Ui& ui, int row);
void toggleAllFamilies(Ui& ui);

// The lists and the tree computed once, pointing into ui.catalog, for a caller (the models page)
// that needs all of them on one record. It must not outlive the record.
struct CatalogView {
  std::vector<const records::ModelRelease*> filtered;
  std::vector<const records::ModelRelease*> visible;
  std::vector<CatalogTreeRow> tree;
  int cursor = 0;
};
CatalogView catalogView(const Ui& ui);

}  // namespace tarvinel::dashboard
