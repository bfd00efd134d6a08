/*
 * Narrows the catalog to the entries that pass the filters, folds the variants of one model into
 * one row, and sets the rows under family headers; other functions here move the selection or open
 * and close families. Data runs one way, from filtered to visible to tree to cursor, each step
 * reading the lists made before it. The working lists hold pointers into ui.catalog, so the
 * catalog must stay unchanged while they are in use. ui.catalogSelected indexes the visible list,
 * not the catalog or the tree, while a non-empty ui.catalogHeader puts the cursor on that family's
 * header instead.
 */
#include "dashboard/catalog_view.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/text.h"

namespace tarvinel::dashboard {

using records::ModelRelease;
using Entries = std::vector<const ModelRelease*>;

std::string modelGroup(const ModelRelease& m) { return toLower(m.Title.empty() ? m.Name : m.Title); }

std::string catalogFamily(const ModelRelease& m) { return m.Family.empty() ? "Other models" : m.Family; }

namespace {

// Lowercase words, split at every character that is not a letter or a digit (bytes of UTF-8
// sequences count as letters, so "日本語" stays one word).
std::vector<std::string> words(const std::string& text) {
  // "Qwen3-8B 4bit" becomes qwen3, 8b, 4bit.
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    // char may be signed: without the cast, bytes from 0x80 up could be negative, fail the test
    // below and split a UTF-8 word.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      word.push_back(u < 0x80 ? static_cast<char>(std::tolower(u)) : c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string holds an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A search word with a digit names a size or version exactly ("8b" is not "8bit"); one without
// begins a word ("qwe" finds Qwen3).
bool wordMatches(const std::string& searched, const std::vector<std::string>& entry) {
  bool exact = std::any_of(searched.begin(), searched.end(), [](char c) { return c >= '0' && c <= '9'; });
  return std::any_of(entry.begin(), entry.end(),
                     [&](const std::string& w) { return exact ? w == searched : w.starts_with(searched); });
}

// Keeps catalog order. An empty filter lets everything through, and so does a query with no letter
// or digit in it, since it yields no words. Each searched word must match some word of the entry,
// but different words may match in different fields.
Entries filtered(const Ui& ui) {
  std::vector<std::string> searched = words(ui.catalogQuery);
  std::string precision = toLower(ui.precision);
  Entries out;
  // The loop variable must be a reference: its address goes into the list, and a copy's address
  // would dangle.
  for (const auto& m : ui.catalog) {
    if (!ui.family.empty() && ui.family != m.Family) continue;
    if (!precision.empty() && precision != toLower(m.Description)) continue;
    if (!searched.empty()) {
      auto entry = words(m.Name + " " + (m.Title.empty() ? m.Name : m.Title) + " " + m.Description + " " + m.Family +
                         " " + m.Repository);
      if (!std::all_of(searched.begin(), searched.end(), [&](const std::string& w) { return wordMatches(w, entry); })) {
        continue;
      }
    }
    out.push_back(&m);
  }
  return out;
}

// Decides which variant stands for its group, the lowest rank winning: the one chosen for the
// group, then an installed one, then 4bit, then the rest.
int rank(const Ui& ui, const ModelRelease& m, const std::string& group) {
  if (auto chosen = ui.variants.find(group); chosen != ui.variants.end() && chosen->second == m.Name) return 0;
  if (ui.installed(m.Name)) return 1;
  if (toLower(m.Description) == "4bit") return 2;
  return 3;
}

// A group keeps the place of its first entry, and a better variant found later replaces it there.
// For A 8bit (rank 3), B, A 4bit (rank 2) the rows are A 4bit, B. On equal ranks the earlier entry
// stays.
Entries visible(const Ui& ui, const Entries& list) {
  if (!ui.groupModels) return list;
  Entries out;
  std::vector<int> ranks;
  std::map<std::string, std::size_t> rowOf;
  for (const ModelRelease* m : list) {
    std::string group = modelGroup(*m);
    int r = rank(ui, *m, group);
    // out.size() is the index the row gets if the group is new; for a known group it is ignored
    // and the iterator gives the existing row.
    auto [it, fresh] = rowOf.try_emplace(group, out.size());
    if (fresh) {
      out.push_back(m);
      ranks.push_back(r);
    } else if (r < ranks[it->second]) {
      out[it->second] = m;
      ranks[it->second] = r;
    }
  }
  return out;
}

// Families appear in the order their first visible model does. Model rows carry an index into the
// visible list, so closing a family changes row numbers but not model indexes.
std::vector<CatalogTreeRow> tree(const Ui& ui, const Entries& filteredList, const Entries& visibleList) {
  std::vector<CatalogTreeRow> rows;
  if (!ui.groupFamilies) {
    for (std::size_t i = 0; i < visibleList.size(); ++i) {
      rows.push_back({catalogFamily(*visibleList[i]), static_cast<int>(i), 0, 0, 0});
    }
    return rows;
  }
  std::vector<std::string> families;
  std::set<std::string> seen;
  for (const ModelRelease* m : visibleList) {
    if (std::string f = catalogFamily(*m); seen.insert(f).second) families.push_back(f);
  }
  for (const auto& f : families) {
    CatalogTreeRow header{f, -1, 0, 0, 0};
    for (const ModelRelease* m : visibleList) {
      if (catalogFamily(*m) != f) continue;
      ++header.models;
      // Looks only at the variant standing for the group, so a chosen variant that is not
      // installed leaves the model uncounted even if another one is.
      if (ui.installed(m->Name)) ++header.installed;
    }
    for (const ModelRelease* m : filteredList) {
      if (catalogFamily(*m) == f) ++header.formats;
    }
    rows.push_back(header);
    if (!familyOpen(ui, f)) continue;
    for (std::size_t i = 0; i < visibleList.size(); ++i) {
      if (catalogFamily(*visibleList[i]) == f) rows.push_back({f, static_cast<int>(i), 0, 0, 0});
    }
  }
  return rows;
}

// Returns a position in rows. A selected model hidden in a closed family puts the cursor on that
// family's header, and when nothing matches it falls back to row 0.
int cursor(const Ui& ui, const Entries& visibleList, const std::vector<CatalogTreeRow>& rows) {
  std::optional<std::string> selectedFamily;
  if (ui.catalogSelected >= 0 && ui.catalogSelected < static_cast<int>(visibleList.size())) {
    selectedFamily = catalogFamily(*visibleList[ui.catalogSelected]);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    bool header = row.modelIndex < 0;
    if (ui.catalogHeader.empty()) {
      if (!header && row.modelIndex == ui.catalogSelected) return static_cast<int>(i);
      if (header && selectedFamily && row.family == *selectedFamily && !familyOpen(ui, row.family)) {
        return static_cast<int>(i);
      }
    } else if (header && row.family == ui.catalogHeader) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

std::vector<ModelRelease> copies(const Entries& list) {
  std::vector<ModelRelease> out;
  out.reserve(list.size());
  for (const ModelRelease* m : list) out.push_back(*m);
  return out;
}

}  // namespace

CatalogView catalogView(const Ui& ui) {
  CatalogView v;
  v.filtered = filtered(ui);
  v.visible = visible(ui, v.filtered);
  v.tree = tree(ui, v.filtered, v.visible);
  v.cursor = cursor(ui, v.visible, v.tree);
  return v;
}

std::vector<ModelRelease> filteredCatalog(const Ui& ui) { return copies(filtered(ui)); }

std::vector<ModelRelease> visibleCatalog(const Ui& ui) { return copies(visible(ui, filtered(ui))); }

std::vector<CatalogTreeRow> catalogTree(const Ui& ui) {
  Entries f = filtered(ui);
  return tree(ui, f, visible(ui, f));
}

int catalogCursor(const Ui& ui) { return catalogView(ui).cursor; }

// A recorded choice wins. Without one, a family is closed while browsing and open as soon as a
// family, search or precision filter is set, so matches are not hidden under headers.
bool familyOpen(const Ui& ui, const std::string& family) {
  if (!ui.groupFamilies) return true;
  if (auto it = ui.expandedFamilies.find(family); it != ui.expandedFamilies.end()) return it->second;
  return !ui.family.empty() || !ui.catalogQuery.empty() || !ui.precision.empty();
}

std::optional<ModelRelease> activeModel(const Ui& ui) {
  if (ui.catalogFocus) {
    Entries v = visible(ui, filtered(ui));
    int i = ui.catalogSelected;
    if (i < 0 || i >= static_cast<int>(v.size())) return std::nullopt;
    // On a header, or with the selected model's family closed, no model row is under the cursor
    // and so none is active.
    if (ui.groupFamilies && (!ui.catalogHeader.empty() || !familyOpen(ui, catalogFamily(*v[i])))) return std::nullopt;
    return *v[i];
  }
  if (ui.selected < 0 || ui.selected >= static_cast<int>(ui.models.size())) return std::nullopt;
  const std::string& name = ui.models[ui.selected].Name;
  if (const auto* m = ui.catalogEntry(name)) return *m;
  // An installed model that the catalog does not list gets a minimal record, with its name as the
  // title too.
  ModelRelease local;
  local.Name = name;
  local.Title = name;
  local.Description = "Local weights";
  return local;
}

// Reads the whole catalog, so variants hidden by the current filters are included. Smallest first;
// equal sizes keep catalog order.
std::vector<ModelRelease> modelVariants(const Ui& ui) {
  auto active = activeModel(ui);
  if (!active) return {};
  std::string group = modelGroup(*active);
  std::vector<ModelRelease> out;
  for (const auto& m : ui.catalog) {
    if (modelGroup(m) == group) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelRelease& a, const ModelRelease& b) { return a.Bytes() < b.Bytes(); });
  return out;
}

// Also true when there are no headers at all, as with family grouping off.
bool allFamiliesOpen(const Ui& ui) {
  for (const auto& row : catalogTree(ui)) {
    if (row.modelIndex < 0 && !familyOpen(ui, row.family)) return false;
  }
  return true;
}

void selectCatalogRow(Ui& ui, int row) {
  auto rows = catalogTree(ui);
  if (rows.empty()) return;
  // Rows beyond either end land on the first or last one. The empty check above must come first,
  // because clamp needs its upper bound not to be below the lower.
  row = std::clamp(row, 0, static_cast<int>(rows.size()) - 1);
  ui.catalogFocus = true;
  ui.catalogHeader.clear();
  ui.focus.clear();
  if (rows[row].modelIndex < 0) {
    ui.catalogHeader = rows[row].family;
  } else {
    // On a header row the selected model is left as it was; only a model row changes it.
    ui.catalogSelected = rows[row].modelIndex;
  }
}

// Closing leaves the cursor on the header, while opening moves it to the family's first model. The
// visible list computed before the change still holds afterwards, because it does not depend on
// which families are open.
void toggleFamily(Ui& ui, int row) {
  CatalogView v = catalogView(ui);
  if (row < 0 || row >= static_cast<int>(v.tree.size()) || v.tree[row].modelIndex >= 0) return;
  std::string family = v.tree[row].family;
  bool wasOpen = familyOpen(ui, family);
  ui.expandedFamilies[family] = !wasOpen;
  ui.catalogHeader = family;
  ui.focus.clear();
  if (wasOpen) return;
  ui.catalogHeader.clear();
  for (std::size_t i = 0; i < v.visible.size(); ++i) {
    if (catalogFamily(*v.visible[i]) == family) {
      ui.catalogSelected = static_cast<int>(i);
      break;
    }
  }
}

void toggleAllFamilies(Ui& ui) {
  // Read once before the loop, which changes the answer as it goes. One closed family is enough
  // for all to be opened; they close only when all are open.
  bool all = allFamiliesOpen(ui);
  for (const auto& row : catalogTree(ui)) {
    if (row.modelIndex < 0) ui.expandedFamilies[row.family] = !all;
  }
  ui.catalogHeader.clear();
  ui.focus.clear();
}

}  // namespace tarvinel::dashboard
