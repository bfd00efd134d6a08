#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dashboard/catalog_view.h"
#include "dashboard_fixtures.h"

namespace tarvinel::dashboard {
namespace {

using records::ModelRelease;

ModelRelease entry(std::string name, std::string title, std::string description, std::string family,
                   std::int64_t size = 1000) {
  ModelRelease m;
  m.Name = std::move(name);
  m.Title = std::move(title);
  m.Description = std::move(description);
  m.Family = std::move(family);
  m.Repository = "org/" + m.Name;
  m.Files.push_back({"model.safetensors", "", "", size});
  return m;
}

Ui builtinUi() { return fixtures::startingRecord(); }

// Two families, one model with three variants, one with one, and one without a family.
Ui smallUi() {
  Ui ui;
  ui.catalog = {
      entry("a:8bit", "Alpha 1B", "8BIT", "Alpha", 800),
      entry("a:4bit", "Alpha 1B", "4BIT", "Alpha", 400),
      entry("a:bf16", "Alpha 1B", "BF16", "Alpha", 1600),
      entry("b:3bit", "Beta 2B", "3BIT", "Beta", 300),
      entry("loose", "", "6BIT", "", 600),
  };
  return ui;
}

std::vector<std::string> names(const std::vector<ModelRelease>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Name);
  return out;
}

void install(Ui& ui, const std::string& name) { ui.models.push_back({name, "/m/" + name, "qwen3"}); }

TEST(CatalogView, BuiltinCatalogStartsAsFiveClosedFamilies) {
  Ui ui = builtinUi();
  auto tree = catalogTree(ui);
  std::vector<std::string> families;
  for (const auto& row : tree) {
    EXPECT_EQ(row.modelIndex, -1);
    families.push_back(row.family);
  }
  EXPECT_EQ(families, (std::vector<std::string>{"Qwen3", "Qwen3.5", "Qwen3.6", "Qwen3.8", "Gemma 4"}));
  EXPECT_EQ(tree[0].formats, 92);
  EXPECT_EQ(tree[0].models, 22);
  EXPECT_FALSE(activeModel(ui));
  EXPECT_EQ(catalogCursor(ui), 0);
  ui.catalogSelected = visibleCatalog(ui).size() - 1;  // a Gemma 4 model: the cursor is on its header
  EXPECT_EQ(catalogCursor(ui), 4);
}

TEST(CatalogView, Filters) {
  struct Case {
    std::string query, family, precision;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", "", "", {"a:8bit", "a:4bit", "a:bf16", "b:3bit", "loose"}},
      {"alpha 4bit", "", "", {"a:4bit"}},
      {"4BIT   ALPHA", "", "", {"a:4bit"}},  // words in any order, case ignored
      {"org/loose", "", "", {"loose"}},      // the repository is searched too
      {"loose loose", "", "", {"loose"}},    // an empty title searches the name twice
      {"alpha gamma", "", "", {}},
      {"alp", "", "", {"a:8bit", "a:4bit", "a:bf16"}},  // a word without a digit begins one
      {"1b", "", "", {"a:8bit", "a:4bit", "a:bf16"}},   // one with a digit equals one
      {"4", "", "", {}},                                // not the start of "4bit"
      {"b:3", "", "", {}},                              // split at ":": "b" and "3"; no word is "3"
      {"a-4bit", "", "", {"a:4bit"}},                   // split at "-" into "a", "4bit"
      {"", "Alpha", "", {"a:8bit", "a:4bit", "a:bf16"}},
      {"", "alpha", "", {}},         // families compare exactly
      {"", "", "4bit", {"a:4bit"}},  // formats ignore case
      {"", "Beta", "4bit", {}},
      {"", "Other models", "", {}},  // no family never passes a family filter
  };
  for (const auto& c : cases) {
    Ui ui = smallUi();
    ui.catalogQuery = c.query;
    ui.family = c.family;
    ui.precision = c.precision;
    EXPECT_EQ(names(filteredCatalog(ui)), c.expected) << c.query << "|" << c.family << "|" << c.precision;
  }
}

// The built-in catalog's case: "8b" is the size 8B, not every 8BIT format; "qwen3" still finds
// the Qwen3.5 family.
TEST(CatalogView, SearchWordsWithDigitsAreWholeWords) {
  Ui ui = builtinUi();
  ui.catalogQuery = "8b";
  auto list = filteredCatalog(ui);
  ASSERT_FALSE(list.empty());
  for (const auto& m : list) {
    std::string text = m.Name + " " + m.Title;
    EXPECT_TRUE(text.find("8B") != std::string::npos || text.find("8b") != std::string::npos) << m.Name;
  }
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const ModelRelease& m) {
    return m.Title.find("8B") == std::string::npos && m.Description == "8BIT";
  }));
  ui.catalogQuery = "qwen3";
  std::set<std::string> families;
  for (const auto& m : filteredCatalog(ui)) families.insert(m.Family);
  EXPECT_TRUE(families.count("Qwen3.5")) << "qwen3 finds Qwen3.5";
}

TEST(CatalogView, BuiltinSearchMatchesAcrossFamilies) {
  Ui ui = builtinUi();
  ui.catalogQuery = "8B Qwen3";
  auto list = filteredCatalog(ui);
  ASSERT_FALSE(list.empty());
  std::set<std::string> families;
  for (const auto& m : list) families.insert(m.Family);
  EXPECT_GT(families.size(), 1u);
  // Every family with a match is open, and lists its models.
  auto tree = catalogTree(ui);
  for (const auto& row : tree) {
    if (row.modelIndex < 0) {
      EXPECT_TRUE(familyOpen(ui, row.family)) << row.family;
    }
  }
  EXPECT_GT(tree.size(), families.size());
}

TEST(CatalogView, OneRowPerTitleByPreference) {
  struct Case {
    std::string installed, chosen;
    std::string shown;
  };
  const Case cases[] = {
      {"", "", "a:4bit"},              // the 4BIT variant
      {"a:8bit", "", "a:8bit"},        // an installed variant beats 4BIT
      {"a:8bit", "a:4bit", "a:4bit"},  // the chosen variant beats everything
      {"", "a:bf16", "a:bf16"},
  };
  for (const auto& c : cases) {
    Ui ui = smallUi();
    if (!c.installed.empty()) install(ui, c.installed);
    if (!c.chosen.empty()) ui.variants["alpha 1b"] = c.chosen;
    EXPECT_EQ(names(visibleCatalog(ui)), (std::vector<std::string>{c.shown, "b:3bit", "loose"}))
        << c.installed << "|" << c.chosen;
  }
  // All variants rank alike: the first in catalog order, at the place the title first appeared.
  Ui ui = smallUi();
  ui.catalog = {entry("x:1", "X", "3BIT", "F"), entry("y", "Y", "BF16", "F"), entry("x:2", "X", "6BIT", "F")};
  EXPECT_EQ(names(visibleCatalog(ui)), (std::vector<std::string>{"x:1", "y"}));
  ui.groupModels = false;
  EXPECT_EQ(names(visibleCatalog(ui)), (std::vector<std::string>{"x:1", "y", "x:2"}));
}

TEST(CatalogView, TreeCountsAndOtherModels) {
  Ui ui = smallUi();
  install(ui, "a:8bit");
  ui.expandedFamilies = {{"Alpha", true}, {"Other models", true}};
  auto tree = catalogTree(ui);
  const std::vector<CatalogTreeRow> expected = {
      {"Alpha", -1, 1, 1, 3},        {"Alpha", 0, 0, 0, 0},        {"Beta", -1, 1, 0, 1},
      {"Other models", -1, 1, 0, 1}, {"Other models", 2, 0, 0, 0},
  };
  EXPECT_EQ(tree, expected);
  ui.groupFamilies = false;
  EXPECT_EQ(catalogTree(ui),
            (std::vector<CatalogTreeRow>{{"Alpha", 0, 0, 0, 0}, {"Beta", 1, 0, 0, 0}, {"Other models", 2, 0, 0, 0}}));
}

TEST(CatalogView, VariantsOfTheActiveModelSmallestFirst) {
  Ui ui = smallUi();
  ui.expandedFamilies["Alpha"] = true;
  ui.catalogSelected = 0;
  EXPECT_EQ(names(modelVariants(ui)), (std::vector<std::string>{"a:4bit", "a:8bit", "a:bf16"}));
  // Variants come from the whole catalog, not only what the filters let through.
  ui.precision = "4BIT";
  EXPECT_EQ(names(modelVariants(ui)).size(), 3u);
  ui.catalogHeader = "Alpha";
  EXPECT_TRUE(modelVariants(ui).empty());
}

TEST(CatalogView, ActiveModelInTheLibrary) {
  Ui ui = smallUi();
  ui.catalogFocus = false;
  install(ui, "b:3bit");
  install(ui, "my-own");
  ui.selected = 0;
  EXPECT_EQ(activeModel(ui)->Description, "3BIT");
  ui.selected = 1;
  auto local = activeModel(ui);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Title, "my-own");
  EXPECT_EQ(local->Description, "Local weights");
  EXPECT_EQ(local->Bytes(), 0);
  ui.selected = 2;
  EXPECT_FALSE(activeModel(ui));
}

TEST(CatalogView, OpeningAndClosingFamiliesMovesTheCursor) {
  Ui ui = smallUi();
  // Closed: [Alpha, Beta, Other models]. Opening Beta puts the cursor on its first model.
  toggleFamily(ui, 1);
  EXPECT_TRUE(ui.catalogHeader.empty());
  EXPECT_EQ(ui.catalogSelected, 1);
  EXPECT_EQ(activeModel(ui)->Name, "b:3bit");
  EXPECT_EQ(catalogCursor(ui), 2);  // Alpha, Beta, b:3bit
  // Closing it leaves the cursor on the header, with no active model.
  toggleFamily(ui, 1);
  EXPECT_EQ(ui.catalogHeader, "Beta");
  EXPECT_FALSE(activeModel(ui));
  EXPECT_EQ(catalogCursor(ui), 1);
  // A model row or a row past the end is not a header: nothing happens.
  auto before = ui.expandedFamilies;
  toggleFamily(ui, 7);
  toggleFamily(ui, -1);
  EXPECT_EQ(ui.expandedFamilies, before);
}

TEST(CatalogView, ToggleAllOpensUnlessAllAreOpen) {
  Ui ui = smallUi();
  ui.expandedFamilies["Alpha"] = true;
  EXPECT_FALSE(allFamiliesOpen(ui));
  toggleAllFamilies(ui);
  EXPECT_TRUE(allFamiliesOpen(ui));
  toggleAllFamilies(ui);
  for (const auto& row : catalogTree(ui)) EXPECT_FALSE(familyOpen(ui, row.family)) << row.family;
}

TEST(CatalogView, SelectRowClampsAndWalksHeadersAndModels) {
  Ui ui = smallUi();
  ui.expandedFamilies["Alpha"] = true;
  ui.focus = "x:0:0:0";
  selectCatalogRow(ui, 1);  // the Alpha model row
  EXPECT_EQ(ui.catalogSelected, 0);
  EXPECT_TRUE(ui.catalogHeader.empty());
  EXPECT_TRUE(ui.focus.empty());
  selectCatalogRow(ui, 99);  // clamped onto the last header
  EXPECT_EQ(ui.catalogHeader, "Other models");
  EXPECT_EQ(catalogCursor(ui), 3);
  Ui empty;
  selectCatalogRow(empty, 0);
  EXPECT_TRUE(empty.catalogHeader.empty());
}

}  // namespace
}  // namespace tarvinel::dashboard
