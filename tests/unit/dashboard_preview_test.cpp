// The offline preview: its session file and its simulated downloads and server.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "dashboard/catalog_view.h"
#include "dashboard/preview.h"
#include "dashboard/update.h"
#include "test_support.h"

namespace tarvinel::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Preview {
  TempDir tmp;
  std::string path = tmp / "preview/session.json";
  Ui ui = demoUI(Context());
  Preview() { ui.previewStatePath = path; }
};

releases::ModelRelease sized(std::int64_t size) {
  releases::ModelRelease m;
  m.Name = "kit:4bit";
  m.Title = "Kit";
  m.ModelType = "qwen3";
  if (size > 0) m.Files.push_back({"w", "", "", size});
  return m;
}

TEST(PreviewSession, StartingValues) {
  Ui ui = demoUI(Context());
  EXPECT_TRUE(ui.demo);
  EXPECT_EQ(ui.currentPage(), "library");
  EXPECT_FALSE(ui.catalogFocus);
  EXPECT_TRUE(ui.catalogLoaded);
  EXPECT_EQ(ui.catalog.size(), 218u);
  ASSERT_EQ(ui.models.size(), 1u);
  EXPECT_EQ(ui.models[0].Path, "~/Models/qwen3-0.6b");
  EXPECT_EQ(ui.config.ModelsDir, "~/Models");
  EXPECT_EQ(ui.config.Runtime, "Preview");
  EXPECT_EQ(ui.a.Home, "/preview/tarvinel");
  EXPECT_EQ(Init(ui).name, "pulse");
}

TEST(PreviewSession, WhereTheFileLives) {
  TempDir tmp;
  {
    testing::ScopedEnv home("TARVINEL_PREVIEW_HOME", tmp / "p");
    EXPECT_EQ(*previewSessionPath(), tmp / "p/session.json");
  }
  testing::ScopedEnv unset("TARVINEL_PREVIEW_HOME", "");
  testing::ScopedEnv sim("TARVINEL_SIMULATED_MACOS", "");
  testing::ScopedEnv xdg("XDG_CACHE_HOME", tmp / "cache");
  EXPECT_EQ(*previewSessionPath(), tmp / "cache/tarvinel-preview/session.json");
}

TEST(PreviewSession, ReadingTheFile) {
  struct Case {
    std::string name, content;
    bool ok;
  };
  const Case cases[] = {
      {"partial", R"({"models": [{"name": "a", "path": "/a", "type": "qwen3"}]})", true},
      {"unknown keys", R"({"theme": "dark", "server": {"running": true, "ready": true, "model": "a"}})", true},
      {"corrupt", R"({"models": [)", false},
      {"not an object", R"([1, 2])", false},
      {"wrong types", R"({"models": {"a": 1}})", false},
      {"oversized", "{\"pad\": \"" + std::string(kMaxPreviewSession, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    Preview p;
    fs::create_directories(fs::path(p.path).parent_path());
    testing::writeFile(p.path, c.content);
    Ui before = p.ui;
    auto loaded = loadPreviewSession(p.ui);
    EXPECT_EQ(static_cast<bool>(loaded), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(loaded.error().text().starts_with("read preview session: ")) << loaded.error().text();
      EXPECT_EQ(p.ui.models.size(), before.models.size()) << c.name;
      EXPECT_EQ(testing::readFile(p.path), c.content) << "the file is left as it was";
    }
  }
  Preview partial;
  fs::create_directories(fs::path(partial.path).parent_path());
  testing::writeFile(partial.path, cases[0].content);
  ASSERT_TRUE(loadPreviewSession(partial.ui));
  ASSERT_EQ(partial.ui.models.size(), 1u);
  EXPECT_EQ(partial.ui.models[0].Name, "a");
  EXPECT_EQ(partial.ui.config.ModelsDir, "");  // the file's (empty) configuration wins

  Preview none;
  ASSERT_TRUE(loadPreviewSession(none.ui));  // no file: a fresh preview
  EXPECT_EQ(none.ui.config.Runtime, "Preview");
}

TEST(PreviewSession, SavesOnlyWhatChangedAndKeepsTheRest) {
  Preview a, b;
  b.ui.previewStatePath = a.path;
  fs::create_directories(fs::path(a.path).parent_path());
  testing::writeFile(a.path, R"({"theme": "dark"})");

  // One preview adds a model, the other (not yet reloaded) starts its server.
  a.ui.models.push_back({"added", "/x/added", "qwen3"});
  persistPreview(a.ui, false);
  b.ui = Update(b.ui, UiActionMsg{"installed-row", 0, ""}).ui;
  b.ui = performMenu(b.ui, "start").ui;
  EXPECT_EQ(b.ui.status.Model, "qwen3:0.6b");
  EXPECT_FALSE(b.ui.status.Ready);

  auto saved = parseJSON(testing::readFile(a.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["theme"], "dark");
  EXPECT_EQ((*saved)["models"].size(), 2u) << "the start did not undo the add";
  EXPECT_EQ((*saved)["server"]["running"], true);
  EXPECT_EQ((*saved)["server"]["ready"], true);

  // The next tick of each shows the other's change.
  Ui first = demoTick(a.ui).ui;
  EXPECT_TRUE(first.status.Running);
  Ui second = demoTick(b.ui).ui;
  EXPECT_EQ(second.models.size(), 2u);
  EXPECT_TRUE(second.status.Ready);
  EXPECT_EQ(second.notice, "Server started.");
  EXPECT_TRUE(second.operation.empty());

  second = performMenu(second, "stop").ui;
  EXPECT_EQ(second.notice, "Server stopped.");
  saved = parseJSON(testing::readFile(a.path));
  EXPECT_EQ((*saved)["server"]["running"], false);
  EXPECT_EQ((*saved)["server"]["ready"], false);
}

// A new preview's first save is a server start: the library and settings it shows go into the
// file with it, and are still there after a restart.
TEST(PreviewSession, AServerStartIntoANewFileKeepsTheLibrary) {
  Preview p;
  p.ui = Update(p.ui, UiActionMsg{"installed-row", 0, ""}).ui;
  p.ui = performMenu(p.ui, "start").ui;
  auto saved = parseJSON(testing::readFile(p.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["server"]["running"], true);
  ASSERT_EQ((*saved)["models"].size(), 1u) << saved->dump();
  EXPECT_EQ((*saved)["models"][0]["name"], "qwen3:0.6b");
  EXPECT_EQ((*saved)["config"]["models_dir"], "~/Models");
  EXPECT_EQ((*saved)["config"]["runtime"], "Preview");

  Ui restarted = demoTick(demoUI(Context())).ui;
  restarted.previewStatePath = p.path;
  restarted = demoTick(restarted).ui;
  EXPECT_EQ(restarted.models.size(), 1u);
  EXPECT_EQ(restarted.config.ModelsDir, "~/Models");
  EXPECT_TRUE(restarted.status.Running);
}

TEST(PreviewSession, ASaveThatFailsSaysSo) {
  Preview p;
  testing::writeFile(p.tmp / "file", "x");
  p.ui.previewStatePath = p.tmp / "file/session.json";
  persistPreview(p.ui, false);
  EXPECT_TRUE(p.ui.notice.starts_with("Could not save preview session: ")) << p.ui.notice;
  EXPECT_TRUE(p.ui.noticeError);
}

TEST(PreviewDownloads, PlayOnTheTick) {
  struct Case {
    std::int64_t size;
    std::int64_t startBytes;  // a resumed download starts from what it had
    int ticks;
  };
  const Case cases[] = {{6000, 0, 6}, {6001, 0, 6}, {1000, 500, 3}, {0, 0, 1}, {1, 0, 1}};
  for (const auto& c : cases) {
    Preview p;
    p.ui.catalog = {sized(c.size)};
    p.ui.navigate("models");
    p.ui.expandedFamilies["Other models"] = true;
    if (c.startBytes > 0) {
      p.ui.pausedDownload = "kit:4bit";
      p.ui.pausedBytes = c.startBytes;
    }
    auto step = performMenu(p.ui, "download");
    ASSERT_TRUE(step.ui.downloading) << c.size;
    EXPECT_FALSE(step.cmd);
    EXPECT_EQ(step.ui.operation, "Downloading model");
    EXPECT_EQ(step.ui.downloadBytes, c.startBytes);
    Ui ui = step.ui;
    int ticks = 0;
    while (ui.downloading && ticks < 10) {
      auto t = Update(ui, TickMsg{WallClock::now()});
      EXPECT_EQ(t.cmd.name, "pulse");
      ui = t.ui;
      ++ticks;
    }
    EXPECT_EQ(ticks, c.ticks) << c.size << " from " << c.startBytes;
    EXPECT_EQ(ui.completedDownload, "kit:4bit");
    EXPECT_FALSE(ui.busy);
    EXPECT_EQ(ui.notice, "Download complete. Your model is ready in Library.");
    ASSERT_EQ(ui.models.size(), 2u);
    EXPECT_EQ(ui.models[1].Path, "~/Models/kit:4bit");
    EXPECT_EQ(ui.models[1].Type, "qwen3");
    auto saved = readPreviewSession(p.path);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->models.size(), 2u);
    EXPECT_EQ(testing::fileMode(fs::path(p.path).parent_path().string()), 0700u);
  }
}

TEST(PreviewDownloads, PauseKeepsTheBytesForAResume) {
  Preview p;
  p.ui.catalog = {sized(6000)};
  p.ui.navigate("models");
  p.ui.expandedFamilies["Other models"] = true;
  Ui ui = performMenu(p.ui, "download").ui;
  ui = Update(ui, TickMsg{WallClock::now()}).ui;
  ui = Update(ui, TickMsg{WallClock::now()}).ui;
  ui = performMenu(ui, "cancel").ui;
  EXPECT_FALSE(ui.downloading);
  EXPECT_FALSE(ui.busy);
  EXPECT_EQ(ui.pausedDownload, "kit:4bit");
  EXPECT_EQ(ui.pausedBytes, 2000);
  EXPECT_EQ(ui.notice, "Download paused. Choose Resume to continue.");
  ui = performMenu(ui, "resume").ui;
  EXPECT_EQ(ui.downloadBytes, 2000);
  EXPECT_TRUE(ui.pausedDownload.empty());
  EXPECT_FALSE(fs::exists(p.path)) << "nothing is saved for a download in progress";
}

TEST(PreviewActions, StandInsForTheRealOnes) {
  Preview p;
  struct Case {
    std::string action, notice;
  };
  for (const Case& c : {Case{"refresh", "Catalog is up to date."}, Case{"import", "No additional cached models found."},
                        Case{"update", "Tarvinel is up to date."}}) {
    auto step = performMenu(p.ui, c.action);
    EXPECT_EQ(step.ui.notice, c.notice) << c.action;
    EXPECT_FALSE(step.cmd) << c.action;
  }
  EXPECT_FALSE(performMenu(p.ui, "doctor").cmd);
  EXPECT_FALSE(performMenu(p.ui, "logs").cmd);

  Ui ui = p.ui;
  openInput(ui, "add");
  insertText(ui, "/Volumes/ext/My Model");
  ui = submitInput(ui).ui;
  EXPECT_EQ(ui.models.back().Name, "My Model");
  EXPECT_EQ(ui.models.back().Path, "/Volumes/ext/My Model");
  EXPECT_EQ(ui.selected, 1);
  EXPECT_EQ(ui.notice, "Model added to Library.");
  openInput(ui, "add");
  insertText(ui, "plain");
  ui = submitInput(ui).ui;
  EXPECT_EQ(ui.models.back().Name, "plain");
  openInput(ui, "directory");
  ui.input = "relative/anything";
  ui = submitInput(ui).ui;
  EXPECT_EQ(ui.config.ModelsDir, "relative/anything");
  EXPECT_EQ(ui.notice, "Download folder updated.");
  auto saved = readPreviewSession(p.path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->models.size(), 3u);
  EXPECT_EQ(saved->config.ModelsDir, "relative/anything");
}

}  // namespace
}  // namespace tarvinel::dashboard
