// The offline preview: its session file and its simulated downloads and server.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <thread>

#include "core/json.h"
#include "dashboard/catalog_view.h"
#include "dashboard/log_view.h"
#include "dashboard/preview.h"
#include "dashboard/update_internal.h"
#include "dashboard_fixtures.h"
#include "platform/user.h"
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

// A preview: its record, and the simulated Mac behind it, whose clock beats at once (counted,
// with a hook that runs on each beat before it passes).
struct Preview {
  // Members are built in the order written, so path can be made from tmp. They are destroyed in
  // reverse, so effects, whose beat callback reaches back into this object, goes before the hook,
  // the count and the folder.
  TempDir tmp;
  // The preview folder does not exist yet; tests that write the file by hand create its parent
  // first.
  std::string path = tmp / "preview/session.json";
  Ui ui = tui::newPreview();
  int beats = 0;
  // Runs after beats has been raised, so the hook sees 1 on the first beat. It may call
  // effects->run itself, which is how the tests pause or read a download midway.
  std::function<void()> onBeat;
  std::unique_ptr<tui::PreviewEffects> effects;

  explicit Preview(std::vector<records::ModelRelease> catalog = {}) { open(std::move(catalog)); }
  // Opens a second preview on another one's file; its own tmp stays unused.
  explicit Preview(const std::string& shared) : path(shared) { open({}); }
  // Update with the message, then every effect it asks for, as the terminal loop would.
  Ui step(const Msg& msg) { return ui = fixtures::settle(*effects, Update(ui, msg)); }
  Ui menu(Action action) { return ui = fixtures::settle(*effects, performMenu(ui, action)); }
  // A second on: what the standing watch reads then.
  Ui second() {
    // Taken in its own statement because a braced list is evaluated left to right: written inline,
    // ui would be copied before nextSnapshot ran, and any change that call makes to ui would be
    // lost.
    Cmd read = nextSnapshot(ui);
    return ui = fixtures::settle(*effects, {ui, std::move(read)});
  }

 private:
  // Sets the catalog before the effects are built, since they are given ui.catalog, and runs Init
  // last, since its commands need the effects. An empty list keeps the catalog that newPreview
  // supplied.
  void open(std::vector<records::ModelRelease> catalog) {
    if (!catalog.empty()) {
      ui.catalog = catalog;
      ui.navigate(Page::Models);
      ui.expandedFamilies["Other models"] = true;
    }
    // The callback captures this, so a Preview has to stay where it was built. It asks c.done()
    // only after the hook, so a cancel made inside the hook ends that same beat instead of the
    // next one.
    effects = std::make_unique<tui::PreviewEffects>(path, ui.catalog, Context{}, [this](const Context& c) {
      ++beats;
      if (onBeat) onBeat();
      return !c.done();
    });
    ui = fixtures::settle(*effects, {ui, Init(ui)});
  }
};

// A size of 0 gives a release with no files at all, the case where a download has nothing to
// measure.
records::ModelRelease sized(std::int64_t size) {
  records::ModelRelease m;
  m.Name = "kit:4bit";
  m.Title = "Kit";
  m.ModelType = "qwen3";
  if (size > 0) m.Files.push_back({"w", "", "", size});
  return m;
}

TEST(PreviewSession, StartingValues) {
  Preview p;  // started as the terminal program starts it: Init, through the preview's effects
  // The same values are checked before and after Init has run, so starting up with no session file
  // must not alter what newPreview shows.
  for (const Ui& ui : {tui::newPreview(), p.ui}) {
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
    EXPECT_EQ(ui.system.OS, "darwin");
    EXPECT_EQ(ui.system.Arch, "arm64");
    EXPECT_EQ(ui.system.Chip, platform::hostName());
    EXPECT_TRUE(ui.system.Issues.empty());
    EXPECT_FALSE(ui.status.Running);
    EXPECT_TRUE(ui.notice.empty());
  }
  EXPECT_FALSE(fs::exists(p.path)) << "starting writes nothing";
  EXPECT_EQ(p.beats, 0);
}

TEST(PreviewSession, WhereTheFileLives) {
  TempDir tmp;
  {
    // The inner scope restores the variable before the fallback is checked below.
    testing::ScopedEnv home("TARVINEL_PREVIEW_HOME", tmp / "p");
    EXPECT_EQ(*previewSessionPath(), tmp / "p/session.json");
  }
  // An empty value counts as unset here, so the path falls through to the cache folder. The
  // simulation variable is emptied too, so that the environment of the machine running the test
  // cannot sway the result.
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
    // Kept from before the refresh, to show that a file that fails to read leaves the library on
    // screen as it was.
    Ui before = p.ui;
    auto read = readPreviewSession(p.path);
    EXPECT_EQ(static_cast<bool>(read), c.ok) << c.name;
    // The same file is now read through the standing watch; for the bad cases its notice must
    // carry exactly the text of the direct read's error.
    p.second();
    if (!c.ok) {
      EXPECT_TRUE(read.error().text().starts_with("read preview session: ")) << read.error().text();
      EXPECT_EQ(p.ui.notice, read.error().text()) << c.name;
      EXPECT_EQ(p.ui.models.size(), before.models.size()) << c.name;
      EXPECT_EQ(testing::readFile(p.path), c.content) << "the file is left as it was";
    }
  }
  // A file that reads replaces models and configuration as a whole: the starting model gives way
  // to "a", and the missing config section becomes empty settings instead of keeping "~/Models".
  Preview partial;
  fs::create_directories(fs::path(partial.path).parent_path());
  testing::writeFile(partial.path, cases[0].content);
  partial.second();
  ASSERT_EQ(partial.ui.models.size(), 1u);
  EXPECT_EQ(partial.ui.models[0].Name, "a");
  EXPECT_EQ(partial.ui.config.ModelsDir, "");  // the file's (empty) configuration wins

  Preview none;
  none.second();  // no file: a fresh preview
  EXPECT_EQ(none.ui.config.Runtime, "Preview");
  EXPECT_TRUE(none.ui.notice.empty());
  EXPECT_FALSE(fs::exists(none.path)) << "reading creates nothing";
}

TEST(PreviewSession, SavesOnlyWhatChangedAndKeepsTheRest) {
  Preview a;
  Preview b(a.path);
  fs::create_directories(fs::path(a.path).parent_path());
  // A key the preview has no use for; it must survive the saves of both previews.
  testing::writeFile(a.path, R"({"theme": "dark"})");

  // One preview adds a model, the other (not yet reloaded) starts its server.
  openInput(a.ui, InputMode::Add);
  insertText(a.ui, "/x/added");
  a.ui = fixtures::settle(*a.effects, submitInput(a.ui));
  // Selects the installed model first, so that Start has a model to act on.
  b.step(UiActionMsg{{Act::InstalledRow, 0}, ""});
  b.menu(Act::Start);
  EXPECT_EQ(b.beats, 1) << "a start takes one beat";
  EXPECT_EQ(b.ui.status.Model, "qwen3:0.6b");
  EXPECT_TRUE(b.ui.status.Ready);
  EXPECT_EQ(b.ui.status.Endpoint, "http://127.0.0.1:8011/v1");
  EXPECT_EQ(b.ui.notice, "Server started.");
  EXPECT_EQ(b.ui.operation, Operation::None);

  // Parsed as plain JSON instead of through readPreviewSession, so that the unknown key can be
  // looked up as well.
  auto saved = parseJSON(testing::readFile(a.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["theme"], "dark");
  // The file began without a models list, so the add wrote the starting model along with the new
  // one: 1 + 1 = 2.
  EXPECT_EQ((*saved)["models"].size(), 2u) << "the start did not undo the add";
  EXPECT_EQ((*saved)["server"]["running"], true);
  EXPECT_EQ((*saved)["server"]["ready"], true);
  EXPECT_EQ(b.ui.models.size(), 2u) << "the save's answer shows the file as it left it";

  // A second on, the other shows it too.
  EXPECT_TRUE(a.second().status.Running);
  EXPECT_TRUE(a.ui.status.Ready);

  b.menu(Act::Stop);  // the preview asks first too
  EXPECT_EQ(b.ui.popup, Popup::Confirm);
  // The first Stop only opened the question; this one, carrying index 1, is the confirmation that
  // stops the server.
  b.menu({Act::Stop, 1});
  EXPECT_EQ(b.ui.notice, "Server stopped.");
  saved = parseJSON(testing::readFile(a.path));
  EXPECT_EQ((*saved)["server"]["running"], false);
  EXPECT_EQ((*saved)["server"]["ready"], false);
}

// Every change is a locked read, change and write of the file: changes made at the same time,
// by one preview's tasks or by several previews, all stay.
TEST(PreviewSession, ChangesMadeAtTheSameTimeAllStay) {
  Preview a;
  Preview b(a.path);
  // The prefix keeps the paths of the three threads distinct, so no add can replace another.
  auto adds = [](tui::Effects& effects, const std::string& prefix) {
    for (int i = 0; i < 12; ++i) {
      auto answer = effects.run(effect::AddModel{"/x/" + prefix + std::to_string(i), ""});
      ASSERT_TRUE(answer);
      EXPECT_FALSE(std::get<ResultMsg>(*answer).err);
    }
  };
  std::thread first([&] { adds(*a.effects, "a"); });
  std::thread second([&] { adds(*b.effects, "b"); });
  // Shares a's effects with the first thread while the second thread uses b's, which covers both
  // tasks inside one preview and separate previews on one file.
  std::thread third([&] { adds(*a.effects, "c"); });
  ASSERT_TRUE(a.effects->run(effect::StartServer{"qwen3:0.6b"}));
  first.join();
  second.join();
  third.join();
  auto saved = readPreviewSession(a.path);
  // Two checks: the read succeeded, and it found a session, since a missing file is also a
  // successful read but an empty one.
  ASSERT_TRUE(saved && *saved);
  const auto& models = (*saved)->models;
  // Three threads of 12 adds plus the starting model: 36 + 1 = 37. A lost update would leave
  // fewer.
  EXPECT_EQ(models.size(), 37u);
  EXPECT_TRUE(std::is_sorted(models.begin(), models.end(), [](auto& x, auto& y) { return x.Name < y.Name; }));
  EXPECT_TRUE((*saved)->server.Running);
  EXPECT_EQ(b.second().models.size(), 37u);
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

  // Init alone must bring the saved state back; no later refresh is asked for.
  Preview restarted(p.path);
  EXPECT_EQ(restarted.ui.models.size(), 1u);
  EXPECT_EQ(restarted.ui.config.ModelsDir, "~/Models");
  EXPECT_TRUE(restarted.ui.status.Running);
}

// The file reads (there is none yet) but cannot be written: its lock is a folder.
TEST(PreviewSession, ASaveThatFailsSaysSo) {
  Preview p;
  fs::create_directories(p.path + ".lock");
  p.step(UiActionMsg{{Act::InstalledRow, 0}, ""});
  p.menu(Act::Start);
  EXPECT_TRUE(p.ui.notice.starts_with("Could not save preview session: ")) << p.ui.notice;
  EXPECT_TRUE(p.ui.noticeError);
  EXPECT_FALSE(p.ui.status.Running) << "a start that was not saved never shows as running";
  EXPECT_EQ(p.ui.operation, Operation::None);
  EXPECT_FALSE(p.ui.busy);
}

// A download advances a sixth of its size on each beat; the footer reads how far it is.
TEST(PreviewDownloads, PlayOnTheBeat) {
  struct Case {
    std::int64_t size;
    int pausedAfter;  // beats before a pause, then a resume (0: none)
    int beats;        // from the (resumed) start to the end
  };
  // The step is the size divided by six, rounded up. For 6001 it is 1001: five beats reach 5005
  // and the sixth would reach 6006, so it is capped at 6001. Sizes 0 and 1 use a step of 1 and end
  // after one beat.
  const Case cases[] = {{6000, 0, 6}, {6001, 0, 6}, {6000, 3, 3}, {0, 0, 1}, {1, 0, 1}};
  for (const auto& c : cases) {
    Preview p({sized(c.size)});
    if (c.pausedAfter > 0) {
      // Downloads are numbered from the count already started, so the number has to be worked out
      // before the menu starts this one.
      const int download = p.ui.downloadsStarted + 1;
      p.onBeat = [&] {
        // With pausedAfter at 3, the cancel comes inside the fourth beat, which then fails and
        // adds nothing. Three beats have passed, so 6000 * 3 / 6 = 3000 bytes are kept.
        if (p.beats > c.pausedAfter) (void)p.effects->run(effect::CancelPull{download});
      };
      p.menu(Act::Download);
      ASSERT_EQ(p.ui.pausedDownload, "kit:4bit");
      EXPECT_EQ(p.ui.pausedBytes, c.size * c.pausedAfter / 6);
      p.beats = 0;
      p.onBeat = nullptr;
    }
    std::vector<std::int64_t> seen;
    // Each reading is taken before its beat passes, so the first shows the bytes at the start and
    // the full size is not among them. Resumed at 3000 of 6000, the readings are 3000, 4000 and
    // 5000.
    p.onBeat = [&] {
      effect::Snapshot read{1000 + p.beats, p.ui.catalog.at(0)};
      seen.push_back(std::get<SnapshotMsg>(*p.effects->run(read)).progressBytes);
    };
    p.menu(c.pausedAfter > 0 ? Act::Resume : Act::Download);
    Ui ui = p.ui;
    EXPECT_EQ(p.beats, c.beats) << c.size << " after " << c.pausedAfter;
    std::int64_t step = std::max<std::int64_t>((c.size + 5) / 6, 1);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], std::min(c.size, (c.pausedAfter + static_cast<std::int64_t>(i)) * step)) << i;
    }
    EXPECT_EQ(ui.completedDownload, "kit:4bit");
    EXPECT_FALSE(ui.downloading);
    EXPECT_FALSE(ui.busy);
    EXPECT_EQ(ui.notice, "Download complete. Your model is ready in Library.");
    ASSERT_EQ(ui.models.size(), 2u);
    EXPECT_EQ(ui.models[0].Path, "~/Models/kit:4bit");  // in name order, as a library lists them
    EXPECT_EQ(ui.models[0].Type, "qwen3");
    auto saved = readPreviewSession(p.path);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->models.size(), 2u);
    // The save creates the session's folder, open to its owner only.
    EXPECT_EQ(testing::fileMode(fs::path(p.path).parent_path().string()), 0700u);
  }
}

TEST(PreviewDownloads, APauseKeepsTheBytesForAResume) {
  Preview p({sized(6000)});
  const int download = p.ui.downloadsStarted + 1;
  p.onBeat = [&] {
    // The third beat is the one cancelled, so two have passed: 2 * 1000 = 2000 bytes.
    if (p.beats == 3) (void)p.effects->run(effect::CancelPull{download});
  };
  Ui ui = p.menu(Act::Download);
  EXPECT_FALSE(ui.downloading);
  EXPECT_FALSE(ui.busy);
  EXPECT_EQ(ui.pausedDownload, "kit:4bit");
  EXPECT_EQ(ui.pausedBytes, 2000);
  EXPECT_EQ(ui.notice, "Download paused. Choose Resume to continue.");
  EXPECT_FALSE(fs::exists(p.path)) << "nothing is saved for a download in progress";

  // A pause asked for before the download's own thread began ends it before its first beat.
  (void)p.effects->run(effect::CancelPull{download + 1});
  p.beats = 0;
  ui = p.menu(Act::Resume);
  EXPECT_EQ(p.beats, 1) << "the one beat it waits for ends at once";
  EXPECT_EQ(ui.pausedDownload, "kit:4bit");
  EXPECT_EQ(ui.pausedBytes, 2000);
  EXPECT_EQ(ui.models.size(), 1u);
}

TEST(PreviewActions, StandInsForTheRealOnes) {
  Preview p;
  struct Case {
    Act action;
    std::string notice;
  };
  for (const Case& c :
       {Case{Act::Refresh, "Catalog is up to date."}, Case{Act::Import, "No additional cached models found."},
        Case{Act::Update, "Tarvinel is up to date."},
        Case{Act::HubSearch, "The preview does not search Hugging Face."}}) {
    // Each case starts from the same p.ui and keeps its result apart, so one action's notice
    // cannot pass for the next one's.
    Ui ui = fixtures::settle(*p.effects, performMenu(p.ui, c.action));
    EXPECT_EQ(ui.notice, c.notice) << actionName(c.action);
    EXPECT_EQ(ui.popup, Popup::None) << actionName(c.action) << ": no question first";
    EXPECT_FALSE(ui.busy) << actionName(c.action);
  }
  Ui doctor = fixtures::settle(*p.effects, performMenu(p.ui, Act::Doctor));
  EXPECT_EQ(doctor.popup, Popup::Doctor);
  EXPECT_EQ(doctor.system.Chip, platform::hostName());
  Ui logs = fixtures::settle(*p.effects, performMenu(p.ui, Act::Logs));
  EXPECT_EQ(logRows(logs), (std::vector<std::string>{"No server is running."}));

  // Verify and remove: the files are never touched.
  p.step(UiActionMsg{{Act::InstalledRow, 0}, ""});
  Ui verified = p.menu(Act::Verify);
  EXPECT_EQ(verified.popup, Popup::Verified);
  EXPECT_EQ(verified.verified.files, 2);
  EXPECT_TRUE(verified.verified.bad.empty());
  Ui removal = p.menu(Act::RemoveMenu);
  EXPECT_TRUE(removal.removal.checked);
  EXPECT_FALSE(removal.removal.deletable);
  EXPECT_EQ(removal.removal.refusal, "the preview never deletes files");
  // Names the model to remove. Only the library entry goes, which is why this works although the
  // check above refused to delete files.
  Ui removed = p.menu({Act::Remove, 0, "qwen3:0.6b"});
  EXPECT_TRUE(removed.models.empty());
  EXPECT_EQ(removed.notice, "Removed qwen3:0.6b from Library. Its files stay on disk.");
  auto saved = readPreviewSession(p.path);
  ASSERT_TRUE(saved && *saved);
  // An empty library is saved as such; the starting model must not come back in its place.
  EXPECT_TRUE((*saved)->models.empty());
  EXPECT_EQ((*saved)->config.Runtime, "Preview");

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
  // A bare name is accepted here, unlike for the download folder below, and the entry takes its
  // name from the last part of the path.
  EXPECT_EQ(ui.models.at(static_cast<std::size_t>(ui.selected)).Name, "plain");
  openInput(ui, InputMode::Directory);
  // Assigned instead of inserted, so it replaces whatever the field already holds.
  ui.input = "relative/anything";
  ui = fixtures::settle(*p.effects, submitInput(ui));
  EXPECT_EQ(ui.mode, InputMode::Directory) << "the hint asks for an absolute path";
  EXPECT_EQ(ui.fieldError, "Enter an absolute path (starting with /) or one starting with ~/.");
  // The refused answer left the input open, so the correction is submitted without opening it
  // again.
  ui.input = "~/Elsewhere";
  ui = fixtures::settle(*p.effects, submitInput(ui));
  EXPECT_EQ(ui.config.ModelsDir, "~/Elsewhere");
  EXPECT_EQ(ui.notice, "Download folder updated.");
  saved = readPreviewSession(p.path);
  ASSERT_TRUE(saved && *saved);
  // The original model was removed earlier, leaving the two added since.
  EXPECT_EQ((*saved)->models.size(), 2u);
  EXPECT_EQ((*saved)->config.ModelsDir, "~/Elsewhere");
}

}  // namespace
}  // namespace tarvinel::dashboard
