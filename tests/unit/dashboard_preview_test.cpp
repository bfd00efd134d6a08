// The offline preview: its session file and its simulated downloads and server.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "core/json.h"
#include "dashboard/catalog_view.h"
#include "dashboard/preview.h"
#include "dashboard/update_internal.h"
#include "dashboard_fixtures.h"
#include "test_support.h"
#include "tui/preview_effects.h"
#include "tui/preview_session.h"
#include "tui/tui.h"

namespace tarvinel::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using tui::kMaxPreviewSession;
using tui::previewSessionPath;
using tui::readPreviewSession;

// A preview and the effects that reach its session file.
struct Preview {
  TempDir tmp;
  std::string path = tmp / "preview/session.json";
  Ui ui = tui::newPreview();
  std::unique_ptr<tui::Effects> effects = std::make_unique<tui::PreviewEffects>(path);
  Preview() = default;
  explicit Preview(const std::string& shared) : path(shared), effects(std::make_unique<tui::PreviewEffects>(shared)) {}
  // Update with the message, then every effect it asks for, as the terminal loop would.
  Ui step(const Msg& msg) { return ui = fixtures::settle(*effects, Update(ui, msg)); }
  Ui menu(Action action) { return ui = fixtures::settle(*effects, performMenu(ui, action)); }
  Ui tick() { return step(TickMsg{WallClock::now()}); }
};

records::ModelRelease sized(std::int64_t size) {
  records::ModelRelease m;
  m.Name = "kit:4bit";
  m.Title = "Kit";
  m.ModelType = "qwen3";
  if (size > 0) m.Files.push_back({"w", "", "", size});
  return m;
}

TEST(PreviewSession, StartingValues) {
  Ui ui = tui::newPreview();
  EXPECT_TRUE(ui.previewing);
  EXPECT_EQ(ui.page, Page::Library);
  EXPECT_FALSE(ui.catalogFocus);
  EXPECT_TRUE(ui.catalogLoaded);
  EXPECT_EQ(ui.catalog.size(), 218u);
  ASSERT_EQ(ui.models.size(), 1u);
  EXPECT_EQ(ui.models[0].Path, "~/Models/qwen3-0.6b");
  EXPECT_EQ(ui.config.ModelsDir, "~/Models");
  EXPECT_EQ(ui.config.Runtime, "Preview");
  EXPECT_EQ(ui.defaultModelsDir, "/preview/tarvinel/models");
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
    auto read = readPreviewSession(p.path);
    EXPECT_EQ(static_cast<bool>(read), c.ok) << c.name;
    p.tick();
    if (!c.ok) {
      EXPECT_TRUE(read.error().text().starts_with("read preview session: ")) << read.error().text();
      EXPECT_EQ(p.ui.notice, read.error().text()) << c.name;
      EXPECT_EQ(p.ui.models.size(), before.models.size()) << c.name;
      EXPECT_EQ(testing::readFile(p.path), c.content) << "the file is left as it was";
    }
  }
  Preview partial;
  fs::create_directories(fs::path(partial.path).parent_path());
  testing::writeFile(partial.path, cases[0].content);
  partial.tick();
  ASSERT_EQ(partial.ui.models.size(), 1u);
  EXPECT_EQ(partial.ui.models[0].Name, "a");
  EXPECT_EQ(partial.ui.config.ModelsDir, "");  // the file's (empty) configuration wins

  Preview none;
  none.tick();  // no file: a fresh preview
  EXPECT_EQ(none.ui.config.Runtime, "Preview");
  EXPECT_TRUE(none.ui.notice.empty());
  EXPECT_FALSE(fs::exists(none.path)) << "reading creates nothing";
}

TEST(PreviewSession, SavesOnlyWhatChangedAndKeepsTheRest) {
  Preview a;
  Preview b(a.path);
  fs::create_directories(fs::path(a.path).parent_path());
  testing::writeFile(a.path, R"({"theme": "dark"})");

  // One preview adds a model, the other (not yet reloaded) starts its server.
  openInput(a.ui, InputMode::Add);
  insertText(a.ui, "/x/added");
  a.ui = fixtures::settle(*a.effects, submitInput(a.ui));
  b.step(UiActionMsg{{Act::InstalledRow, 0}, ""});
  b.menu(Act::Start);
  EXPECT_EQ(b.ui.status.Model, "qwen3:0.6b");
  EXPECT_EQ(b.ui.operation, Operation::StartingServer);

  auto saved = parseJSON(testing::readFile(a.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["theme"], "dark");
  EXPECT_EQ((*saved)["models"].size(), 2u) << "the start did not undo the add";
  EXPECT_EQ((*saved)["server"]["running"], true);
  EXPECT_EQ((*saved)["server"]["ready"], true);
  EXPECT_EQ(b.ui.models.size(), 2u) << "the save's answer shows the file as it left it";

  // The next tick of each shows the other's change.
  EXPECT_TRUE(a.tick().status.Running);
  b.tick();
  EXPECT_TRUE(b.ui.status.Ready);
  EXPECT_EQ(b.ui.notice, "Server started.");
  EXPECT_EQ(b.ui.operation, Operation::None);

  b.menu(Act::Stop);  // the preview asks first too
  EXPECT_EQ(b.ui.popup, Popup::Confirm);
  b.menu({Act::Stop, 1});
  EXPECT_EQ(b.ui.notice, "Server stopped.");
  saved = parseJSON(testing::readFile(a.path));
  EXPECT_EQ((*saved)["server"]["running"], false);
  EXPECT_EQ((*saved)["server"]["ready"], false);
}

// The file work runs in order: one save at a time, a change made meanwhile saved after it, and
// a read that started before a save never shown.
TEST(PreviewSession, SavesAndReloadsKeepTheirOrder) {
  Ui ui = tui::newPreview();
  ui.models.push_back({"first", "/x/first", "qwen3"});
  Cmd first = savePreview(ui, true, false);
  ASSERT_EQ(first.kind, Cmd::Kind::Effect);
  ui.models.push_back({"second", "/x/second", "qwen3"});
  EXPECT_FALSE(savePreview(ui, true, false)) << "waits for the save that is out";
  auto ticked = previewTick(ui);
  EXPECT_EQ(fixtures::cmdNames(ticked.cmd), (std::vector<std::string>{"pulse"})) << "no reload while saving";

  // The first save answers with the file as it wrote it; the waiting one goes out with the
  // record as it is now, and the answer of the first does not take "second" away.
  PreviewSession written{ui.config, {ui.models.begin(), ui.models.end() - 1}, ui.status};
  auto answered = Update(ticked.ui, PreviewSavedMsg{written, std::nullopt});
  ASSERT_EQ(answered.cmd.kind, Cmd::Kind::Effect);
  const auto& next = std::get<effect::SavePreview>(answered.cmd.effect);
  EXPECT_EQ(next.session.models.size(), 3u);
  EXPECT_TRUE(next.library);
  EXPECT_EQ(answered.ui.models.size(), 3u);

  // A reload asked for before that save answers after it: dropped.
  Ui ui2 = Update(answered.ui, PreviewSavedMsg{PreviewSession{ui.config, ui.models, ui.status}, std::nullopt}).ui;
  auto reload = previewTick(ui2);
  auto load = std::get<effect::LoadPreview>(fixtures::effectsOf(reload.cmd).at(0));
  Ui ui3 = reload.ui;
  ui3.models.push_back({"third", "/x/third", "qwen3"});
  Ui saving = ui3;
  (void)savePreview(saving, true, false);
  PreviewSession stale{ui.config, {}, ui.status};
  EXPECT_EQ(Update(saving, PreviewLoadedMsg{load.savesStarted, stale, std::nullopt}).ui.models.size(), 4u);
  EXPECT_EQ(Update(ui3, PreviewLoadedMsg{load.savesStarted, stale, std::nullopt}).ui.models.size(), 0u)
      << "a current read applies";
}

// A new preview's first save is a server start: the library and settings it shows go into the
// file with it, and are still there after a restart.
TEST(PreviewSession, AServerStartIntoANewFileKeepsTheLibrary) {
  Preview p;
  p.step(UiActionMsg{{Act::InstalledRow, 0}, ""});
  p.menu(Act::Start);
  auto saved = parseJSON(testing::readFile(p.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["server"]["running"], true);
  ASSERT_EQ((*saved)["models"].size(), 1u) << saved->dump();
  EXPECT_EQ((*saved)["models"][0]["name"], "qwen3:0.6b");
  EXPECT_EQ((*saved)["config"]["models_dir"], "~/Models");
  EXPECT_EQ((*saved)["config"]["runtime"], "Preview");

  Preview restarted(p.path);
  restarted.ui.models.clear();
  restarted.tick();
  EXPECT_EQ(restarted.ui.models.size(), 1u);
  EXPECT_EQ(restarted.ui.config.ModelsDir, "~/Models");
  EXPECT_TRUE(restarted.ui.status.Running);
}

TEST(PreviewSession, ASaveThatFailsSaysSo) {
  TempDir tmp;
  testing::writeFile(tmp / "file", "x");
  Preview p(tmp / "file/session.json");
  p.step(UiActionMsg{{Act::InstalledRow, 0}, ""});
  p.menu(Act::Start);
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
    p.ui.navigate(Page::Models);
    p.ui.expandedFamilies["Other models"] = true;
    if (c.startBytes > 0) {
      p.ui.pausedDownload = "kit:4bit";
      p.ui.pausedBytes = c.startBytes;
    }
    auto step = performMenu(p.ui, Act::Download);
    ASSERT_TRUE(step.ui.downloading) << c.size;
    EXPECT_FALSE(step.cmd);
    EXPECT_EQ(step.ui.operation, Operation::Downloading);
    EXPECT_EQ(step.ui.downloadBytes, c.startBytes);
    p.ui = step.ui;
    int ticks = 0;
    while (p.ui.downloading && ticks < 10) {
      p.tick();
      ++ticks;
    }
    Ui ui = p.ui;
    EXPECT_EQ(ticks, c.ticks) << c.size << " from " << c.startBytes;
    EXPECT_EQ(ui.completedDownload, "kit:4bit");
    EXPECT_FALSE(ui.busy);
    EXPECT_EQ(ui.notice, "Download complete. Your model is ready in Library.");
    ASSERT_EQ(ui.models.size(), 2u);
    EXPECT_EQ(ui.models[0].Path, "~/Models/kit:4bit");  // in name order, as a library lists them
    EXPECT_EQ(ui.models[0].Type, "qwen3");
    auto saved = readPreviewSession(p.path);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->models.size(), 2u);
    EXPECT_EQ(testing::fileMode(fs::path(p.path).parent_path().string()), 0700u);
  }
}

TEST(PreviewDownloads, PauseKeepsTheBytesForAResume) {
  Preview p;
  p.ui.catalog = {sized(6000)};
  p.ui.navigate(Page::Models);
  p.ui.expandedFamilies["Other models"] = true;
  p.menu(Act::Download);
  p.tick();
  p.tick();
  Ui ui = p.menu(Act::Cancel);
  EXPECT_FALSE(ui.downloading);
  EXPECT_FALSE(ui.busy);
  EXPECT_EQ(ui.pausedDownload, "kit:4bit");
  EXPECT_EQ(ui.pausedBytes, 2000);
  EXPECT_EQ(ui.notice, "Download paused. Choose Resume to continue.");
  ui = p.menu(Act::Resume);
  EXPECT_EQ(ui.downloadBytes, 2000);
  EXPECT_TRUE(ui.pausedDownload.empty());
  EXPECT_FALSE(fs::exists(p.path)) << "nothing is saved for a download in progress";
}

TEST(PreviewActions, StandInsForTheRealOnes) {
  Preview p;
  struct Case {
    Act action;
    std::string notice;
  };
  for (const Case& c :
       {Case{Act::Refresh, "Catalog is up to date."}, Case{Act::Import, "No additional cached models found."},
        Case{Act::Update, "Tarvinel is up to date."}}) {
    auto step = performMenu(p.ui, c.action);
    EXPECT_EQ(step.ui.notice, c.notice) << actionName(c.action);
    EXPECT_FALSE(step.cmd) << actionName(c.action);
  }
  EXPECT_FALSE(performMenu(p.ui, Act::Doctor).cmd);
  EXPECT_FALSE(performMenu(p.ui, Act::Logs).cmd);

  Ui ui = p.ui;
  openInput(ui, InputMode::Add);
  insertText(ui, "/Volumes/ext/My Model");
  ui = fixtures::settle(*p.effects, submitInput(ui));
  // Added in name order, and selected.
  ASSERT_TRUE(std::is_sorted(ui.models.begin(), ui.models.end(), [](auto& a, auto& b) { return a.Name < b.Name; }));
  EXPECT_EQ(ui.models.at(static_cast<std::size_t>(ui.selected)).Name, "My Model");
  EXPECT_EQ(ui.models.at(static_cast<std::size_t>(ui.selected)).Path, "/Volumes/ext/My Model");
  EXPECT_EQ(ui.notice, "Model added to Library.");
  openInput(ui, InputMode::Add);
  insertText(ui, "plain");
  ui = fixtures::settle(*p.effects, submitInput(ui));
  EXPECT_EQ(ui.models.at(static_cast<std::size_t>(ui.selected)).Name, "plain");
  openInput(ui, InputMode::Directory);
  ui.input = "relative/anything";
  ui = fixtures::settle(*p.effects, submitInput(ui));
  EXPECT_EQ(ui.mode, InputMode::Directory) << "the hint asks for an absolute path";
  EXPECT_EQ(ui.fieldError, "Enter an absolute path (starting with /) or one starting with ~/.");
  ui.input = "~/Elsewhere";
  ui = fixtures::settle(*p.effects, submitInput(ui));
  EXPECT_EQ(ui.config.ModelsDir, "~/Elsewhere");
  EXPECT_EQ(ui.notice, "Download folder updated.");
  auto saved = readPreviewSession(p.path);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->models.size(), 3u);
  EXPECT_EQ((*saved)->config.ModelsDir, "~/Elsewhere");
}

}  // namespace
}  // namespace tarvinel::dashboard
