/*
 * Draws the dashboard from hand-built Ui records and checks the resulting frames, both as stored
 * text pictures and by their geometry, styles and click targets. A scene changes a fresh record
 * from baseUi, pageFrame or View turns it into a Frame, and describe flattens that into text to
 * compare with a golden file. The later tests take single rules, such as the minimum size, button
 * fitting, mouse hits, the footer and cell padding, and check them on small frames. Pictures stay
 * repeatable because the record holds its own clock, sizes and system details.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cells.h"
#include "core/format.h"
#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"
#include "dashboard/view.h"
#include "dashboard_fixtures.h"
#include "test_support.h"

namespace tarvinel::dashboard {
namespace {

namespace fs = std::filesystem;

// At 300 cells this is wider than every size in kSizes, so any place that shows it there has to
// cut it.
const std::string kLongName = std::string(300, 'x');
// Most characters here take two cells, so code that counts bytes or characters instead of cells
// misaligns the line.
const std::string kWideName = "模型🚀テスト-日本語モデル";

// Pins the machine, versions and clock that a frame may show, so pictures don't differ between
// computers or runs. Scenes that need a time should derive it from ui.now, not from the real
// clock.
Ui baseUi(int width, int height) {
  Ui ui = fixtures::startingRecord("/Users/ana/Library/Application Support/Tarvinel");
  ui.width = width;
  ui.height = height;
  ui.system.MemoryBytes = 16ull << 30;
  ui.system.Chip = "Apple M2 Pro";
  ui.system.OS = "darwin";
  ui.system.Arch = "arm64";
  ui.config.Runtime = "0.4.2";
  ui.now = WallClock::time_point(std::chrono::hours(480000));
  ui.programVersion = "0.4.2";
  return ui;
}

// The order matters, because scenes pick models by index: 0 is the ordinary name, 1 the 300-cell
// name and 2 the wide-character one. The removal scene also lines its sizes up with this order.
void withLibrary(Ui& ui) {
  ui.models = {{"qwen3:8b-4bit", "/Users/ana/models/qwen3-8b-4bit", "qwen3"},
               {kLongName, "/Users/ana/models/" + kLongName, "qwen3"},
               {kWideName, "/Users/ana/models/" + kWideName, "qwen3"}};
}

// Each scene is a record someone can reach, drawn at three terminal sizes.
struct Scene {
  std::string name;
  // Runs after the width and height are set and changes the record in place, so each size needs a
  // new record.
  std::function<void(Ui&)> setup;
};

// Built once, on the first call, and shared by the tests that draw plain pages.
const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"models-closed", [](Ui&) {}},
      {"models-open",
       [](Ui& ui) {
         withLibrary(ui);
         toggleFamily(ui, 0);  // opens Qwen3, cursor on its first model
         moveSelection(ui, 3);
       }},
      {"models-search",
       [](Ui& ui) {
         ui.catalogQuery = "qwen3 8b";
         ui.precision = "4BIT";
       }},
      {"models-download",
       [](Ui& ui) {
         ui.downloading = ui.catalog[20];
         // A third of the total gives a partly filled progress display rather than an empty or
         // full one.
         ui.downloadBytes = ui.catalog[20].Bytes() / 3;
         ui.downloadRate = 25.0 * 1048576;
         ui.busy = true;
         ui.operation = Operation::Downloading;
       }},
      {"models-paused",
       [](Ui& ui) {
         ui.pausedDownload = ui.catalog[20].Name;
         ui.pausedBytes = ui.catalog[20].Bytes() / 3;
       }},
      {"library",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Library);
         // Selects the 300-cell name, so the highlighted row is also one that must be cut.
         ui.selected = 1;
         ui.status = {true, true, "qwen3:8b-4bit", "http://127.0.0.1:8011/v1", 4242, std::nullopt, ""};
       }},
      {"server-running",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Server);
         // 3605 seconds is 1 hour and 5 seconds. It is counted back from the fixed ui.now, so the
         // elapsed time in the picture doesn't change between runs.
         ui.status = {
             true, true, "qwen3:8b-4bit", "http://127.0.0.1:8011/v1", 4242, ui.now - std::chrono::seconds(3605), ""};
         ui.notice = "Endpoint selected. Press Enter or choose Copy endpoint.";
       }},
      {"server-gateway",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Server);
         ui.status = {true, true, "", "http://127.0.0.1:8011/v1", 0, ui.now - std::chrono::seconds(65), ""};
         // The gateway case leaves the single model name empty and lists two models here instead.
         ui.status.Gateway = std::vector<std::string>{"qwen3:8b-4bit", "gemma4:e2b-4bit"};
       }},
      {"server-no-runtime",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Server);
         // baseUi sets a runtime version, so it has to be cleared to reach this state.
         ui.config.Runtime.clear();
         ui.selected = 2;
       }},
      {"models-offline", [](Ui& ui) { ui.catalogError = "fetch release: connection refused"; }},
      {"settings",
       [](Ui& ui) {
         ui.navigate(Page::Settings);
         // Combines wide characters with a name longer than the line, so the cut must be right in
         // cells for both.
         ui.config.ModelsDir = "/Volumes/外付け/" + kLongName;
         ui.notice = "read config: unexpected end of input";
         ui.noticeError = true;
       }},
  };
  return all;
}

// 60x24 is the smallest terminal that gets a real page; one column or row less brings the resize
// request tested below.
const std::pair<int, int> kSizes[] = {{60, 24}, {90, 30}, {120, 40}};

// A missing color prints as "-", which keeps it distinct from black, printed as "#000000".
std::string hex(const std::optional<std::uint32_t>& c) { return c ? strprintf("#%06X", *c) : "-"; }

// A frame as text a person can review: the picture, then each line's style runs (skipping
// unstyled ones), then the targets.
std::string describe(const Frame& f) {
  std::ostringstream out;
  for (const auto& line : f.lines) out << "|" << line.plain() << "|\n";
  out << "-- styles\n";
  for (std::size_t y = 0; y < f.lines.size(); ++y) {
    // x counts cells, not bytes, and moves on past unstyled runs too. For runs "ab" and "🚀"
    // followed by a styled run, that last run is reported at column 2 + 2 = 4.
    int x = 0;
    for (const auto& run : f.lines[y].runs) {
      int w = static_cast<int>(cellWidth(run.text));
      if (!(run.style == Style{})) {
        out << y << ":" << x << "+" << w << " fg=" << hex(run.style.fg) << " bg=" << hex(run.style.bg)
            << (run.style.bold ? " bold" : "") << (run.style.underline ? " underline" : "") << "\n";
      }
      x += w;
    }
  }
  out << "-- targets\n";
  for (const auto& t : f.targets) out << t.id() << " x1=" << t.x1 << (t.disabled ? " disabled" : "") << "\n";
  return out.str();
}

// A line that is too short would leave old cells on screen and one too long would wrap, so height
// and width must match exactly. Two sizes are added to the pictured ones: 400x120, where even the
// 300-cell name has room, and 61x25, just above the minimum.
TEST(DashboardFrame, EveryFrameFillsTheTerminalExactly) {
  std::vector<std::pair<int, int>> sizes(std::begin(kSizes), std::end(kSizes));
  sizes.emplace_back(400, 120);
  sizes.emplace_back(61, 25);
  for (const auto& scene : scenes()) {
    for (auto [w, h] : sizes) {
      Ui ui = baseUi(w, h);
      scene.setup(ui);
      Frame f = pageFrame(ui);
      ASSERT_EQ(static_cast<int>(f.lines.size()), h) << scene.name << " " << w << "x" << h;
      for (std::size_t y = 0; y < f.lines.size(); ++y) {
        EXPECT_EQ(f.lines[y].width(), w) << scene.name << " " << w << "x" << h << " line " << y;
      }
      for (const auto& t : f.targets) {
        // x1 is one past the last clickable cell, and the last two columns are margin. At width
        // 90, x1 may be at most 88, making column 87 the last one that can be hit.
        EXPECT_TRUE(t.x0 >= 0 && t.x0 < t.x1 && t.x1 <= w - 2 && t.y >= 0 && t.y < h) << scene.name << " " << t.id();
      }
      EXPECT_EQ(f.text(), pageFrame(ui).text()) << "drawing is a pure function of the record";
    }
  }
}

// The reviewed pictures of every page. TARVINEL_UPDATE_GOLDEN=1 rewrites them after a deliberate
// change; the diff is then the review.
TEST(DashboardFrame, PagesMatchTheReviewedPictures) {
  // Only the presence of the variable counts, so setting it to 0 also rewrites the pictures.
  bool update = std::getenv("TARVINEL_UPDATE_GOLDEN") != nullptr;
  for (const auto& scene : scenes()) {
    std::string actual;
    for (auto [w, h] : kSizes) {
      Ui ui = baseUi(w, h);
      scene.setup(ui);
      // The three sizes of a scene share one file, separated by these headings.
      actual += strprintf("== %dx%d\n", w, h) + describe(pageFrame(ui));
    }
    std::string path = std::string(TESTS_SOURCE_DIR) + "/unit/golden/dashboard/" + scene.name + ".txt";
    if (update) {
      fs::create_directories(fs::path(path).parent_path());
      // Binary mode keeps line endings as written, so the bytes compare equal on every platform.
      std::ofstream(path, std::ios::binary) << actual;
      // An update run writes without comparing, so its passing says nothing about whether the
      // pictures changed.
      continue;
    }
    ASSERT_TRUE(fs::exists(path)) << path << " is missing; run with TARVINEL_UPDATE_GOLDEN=1";
    EXPECT_EQ(actual, testing::readFile(path)) << scene.name;
  }
}

// The popups and views over a page, composed as the terminal shows them.
// A search for "qwen3 8b" on the hub: the first result can run, the second cannot, the third
// (with a long name and large counts) is being checked, the fourth waits.
void hubResults(Ui& ui) {
  // Drives the search through Update with the keys a user would press. Each call returns a new
  // record that must be assigned back, or the step is lost.
  ui = Update(ui, KeyMsg{"h"}).ui;
  ui.input = "qwen3 8b";
  ui = Update(ui, KeyMsg{"enter"}).ui;
  std::vector<HubResult> results = {{"Qwen/Qwen3-8B", 1834211, 912},
                                    {"Qwen/Qwen3-8B-AWQ", 40213, 35},
                                    {"mlx-community/" + kLongName.substr(0, 60), 2500000000, 123456},
                                    {"someone/qwen3-8b-gguf", 7, 0}};
  // Replies carry a search number, so it is read after Enter and used for the results and both
  // checks below.
  int search = ui.hub.searches;
  ui = Update(ui, HubResultsMsg{search, results, {}}).ui;
  HubResult ok = results[0];
  ok.check = HubResult::Check::Done;
  ok.supported = true;
  // About 15.26 GiB, just under the 16 GiB of memory that baseUi gives the machine.
  ok.bytes = 16381965312;
  ok.release = {
      "", "qwen3", "Qwen3-8B", "", "Qwen/Qwen3-8B", "b968826d9c46dd6066d109eabc6255188de91218", "qwen--qwen3-8b", {}};
  // The 0 is the result's position in the list. The hub-model and hub-cannot-run scenes open
  // positions 0 and 1, so they depend on this order.
  ui = Update(ui, HubCheckedMsg{search, 0, ok}).ui;
  HubResult awq = results[1];
  awq.check = HubResult::Check::Done;
  // supported is left at its default here, and the reason carries quotes and a slash to show that
  // such text is drawn intact.
  awq.reason = "scaled/exotic rope \"yarn\" is not supported by the native runtime";
  ui = Update(ui, HubCheckedMsg{search, 1, awq}).ui;
}

// Unlike scenes(), many of these go through performMenu and Update, so a picture also depends on
// the handling of those messages. The page and its data must be in place before the popup is
// opened.
const std::vector<Scene>& popupScenes() {
  static const std::vector<Scene> all = {
      {"keys-models", [](Ui& ui) { ui.openPopup(Popup::Keys); }},
      {"keys-server",
       [](Ui& ui) {
         ui.navigate(Page::Server);
         ui.openPopup(Popup::Keys);
       }},
      {"confirm-stop",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Server);
         ui.status = {true, true, "qwen3:8b-4bit", "http://127.0.0.1:8011/v1", 4242, ui.now, ""};
         ui = performMenu(ui, Act::Stop).ui;
       }},
      {"port-taken",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Server);
         ui = Update(ui, PortTakenMsg{8011, 8013}).ui;
       }},
      {"remove",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Library);
         ui.sizedModels = ui.models;
         // Runs parallel to sizedModels, one entry for each of the three library models.
         // 4617089843 bytes is about 4.30 GiB.
         ui.sizes = std::make_shared<const std::vector<std::int64_t>>(std::vector<std::int64_t>{4617089843, -1, -1});
         ui = performMenu(ui, Act::RemoveMenu).ui;
         // The menu opens the popup first; this message then supplies the size and whether the
         // files can go.
         ui = Update(ui, RemovalMsg{"qwen3:8b-4bit", 4617089843, true, ""}).ui;
       }},
      {"remove-kept",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Library);
         ui = performMenu(ui, Act::RemoveMenu).ui;
         ui = Update(ui, RemovalMsg{"qwen3:8b-4bit", 0, false, "its folder was not created by a tarvinel pull"}).ui;
       }},
      {"verified",
       [](Ui& ui) {
         withLibrary(ui);
         ui.navigate(Page::Library);
         ui = Update(ui,
                     VerifiedMsg{"qwen3:8b-4bit", 3, {"model-00001-of-00002.safetensors: checksum mismatch"}, "", {}})
                  .ui;
       }},
      {"logs",
       [](Ui& ui) {
         // Sixty lines are more than the tallest pictured terminal's 40 rows, so the log can't be
         // shown whole. The minute is i % 60, which makes the last line read 06:00:00 again.
         for (int i = 1; i <= 60; ++i) ui.logText += strprintf("2026-12-16 06:%02d:00 request %d done\n", i % 60, i);
         // Adds escape sequences, wide characters and a 150-cell run in one line, which must still
         // come out at exactly the frame's width.
         ui.logText += "\x1b[1mwarning\x1b[0m: " + kWideName + " " + kLongName.substr(0, 150) + "\n";
         ui = performMenu(ui, Act::Logs).ui;
         ui = Update(ui, KeyMsg{"up"}).ui;
       }},
      {"hub-input", [](Ui& ui) { ui = Update(ui, KeyMsg{"h"}).ui; }},
      {"hub-results", hubResults},
      {"hub-model",
       [](Ui& ui) {
         hubResults(ui);
         ui = performMenu(ui, {Act::HubOpen, 0}).ui;
       }},
      {"hub-cannot-run",
       [](Ui& ui) {
         hubResults(ui);
         ui = performMenu(ui, {Act::HubOpen, 1}).ui;
       }},
      {"folder-relative",
       [](Ui& ui) {
         ui.navigate(Page::Settings);
         ui = performMenu(ui, Act::Directory).ui;
         // The path has no leading slash, and Enter submits it so that the picture shows the
         // response to a relative folder.
         ui.input = "downloads";
         ui = Update(ui, KeyMsg{"enter"}).ui;
       }},
      {"confirm-update",
       [](Ui& ui) {
         ui.navigate(Page::Settings);
         // Differs from the 0.4.2 that baseUi sets as the running version.
         ui.releaseVersion = "0.5.0";
         ui = performMenu(ui, Act::Update).ui;
       }},
  };
  return all;
}

TEST(DashboardFrame, PopupsMatchTheReviewedPictures) {
  bool update = std::getenv("TARVINEL_UPDATE_GOLDEN") != nullptr;
  for (const auto& scene : popupScenes()) {
    std::string actual;
    for (auto [w, h] : kSizes) {
      Ui ui = baseUi(w, h);
      scene.setup(ui);
      // View composes the popup over the page, while pageFrame, used for the plain scenes, draws
      // the page alone.
      Frame f = View(ui).frame;
      ASSERT_EQ(static_cast<int>(f.lines.size()), h) << scene.name;
      for (const auto& line : f.lines) EXPECT_EQ(line.width(), w) << scene.name << " " << w << "x" << h;
      actual += strprintf("== %dx%d\n", w, h) + describe(f);
    }
    // The prefix keeps these files apart from the page pictures in the same directory.
    std::string path = std::string(TESTS_SOURCE_DIR) + "/unit/golden/dashboard/popup-" + scene.name + ".txt";
    if (update) {
      std::ofstream(path, std::ios::binary) << actual;
      continue;
    }
    ASSERT_TRUE(fs::exists(path)) << path << " is missing; run with TARVINEL_UPDATE_GOLDEN=1";
    EXPECT_EQ(actual, testing::readFile(path)) << scene.name;
  }
}

TEST(DashboardFrame, SmallTerminalsGetTheResizeRequest) {
  // The first size is too narrow only and the second too short only, so either limit alone must
  // bring up the request.
  for (auto [w, h] : {std::pair{59, 40}, {100, 23}}) {
    Ui ui = baseUi(w, h);
    ViewRecord v = View(ui);
    EXPECT_EQ(v.frame.text(),
              "Tarvinel\n\nResize this terminal to at least 60 columns × 24 rows.\nYour current task will continue.");
    EXPECT_FALSE(v.mouse);
    EXPECT_FALSE(v.onMouse);
  }
  // Narrower than the request itself: it wraps between words, and every line fits.
  ViewRecord narrow = View(baseUi(20, 5));
  // "Resize this terminal" is exactly 20 cells and stays whole, while "to at least 60 columns"
  // would be 22 and breaks before "columns". The result has seven lines although the terminal has
  // five rows, so the text isn't cut to the height.
  EXPECT_EQ(narrow.frame.text(),
            "Tarvinel\n\nResize this terminal\nto at least 60\ncolumns × 24 rows.\nYour current task\nwill continue.");
  EXPECT_FALSE(narrow.mouse);
  // Exactly the minimum size already gets a normal frame with the mouse on.
  ViewRecord v = View(baseUi(60, 24));
  EXPECT_EQ(v.frame.lines.size(), 24u);
  EXPECT_TRUE(v.mouse);
}

TEST(DashboardFrame, TitleChipAndTabs) {
  // 79 and 80 columns sit on either side of the width at which the subtitle appears in the title
  // line.
  Ui ui = baseUi(79, 30);
  Frame f = pageFrame(ui);
  EXPECT_TRUE(f.lines[1].plain().starts_with("  TARVINEL  "));
  EXPECT_EQ(f.lines[1].plain().find("Local models"), std::string::npos);
  EXPECT_TRUE(f.lines[1].plain().ends_with("Stopped  "));
  ui.width = 80;
  ui.previewing = true;
  // The server is marked as running too, which shows that the preview label wins over the server
  // state.
  ui.status.Running = true;
  f = pageFrame(ui);
  EXPECT_TRUE(f.lines[1].plain().starts_with("  TARVINEL  /  Local models "));
  EXPECT_TRUE(f.lines[1].plain().ends_with("UI preview · simulated actions  "));

  // The current tab: selected and bold; focused, it keeps its width and is underlined.
  Frame plain = pageFrame(ui);
  // A reference into plain.targets, so plain must stay alive and unchanged while it is used.
  const HitTarget& models = plain.targets[0];
  // Run 0 is the left margin, so the first tab is run 1.
  EXPECT_EQ(plain.lines[2].runs[1].text, "[ >Models ]");
  EXPECT_EQ(plain.lines[2].runs[1].style, selectedStyle.withBold());
  ui.focus = models.id();
  Frame focused = pageFrame(ui);
  // The focus mark takes the place of the padding: "[ >Models ]" and "[› >Models]" are both 11
  // cells. Nothing shifts, which is why the targets below compare equal.
  EXPECT_EQ(focused.lines[2].runs[1].text, "[› >Models]");
  EXPECT_EQ(focused.lines[2].runs[1].style, selectedStyle.withBold().withUnderline());
  EXPECT_EQ(focused.targets, plain.targets);
}

TEST(DashboardFrame, ButtonsThatDoNotFitAreLeftOut) {
  FrameWriter s(60, 24, "", "");
  // "[ First ]" takes 9 cells from column 2, and after a one-cell gap the second button starts at
  // 12 and ends at 12 + 44 = 56. "[ Third ]" would run from 57 to 66, past the limit of 58, so it
  // is dropped along with its target.
  s.buttons({{"First", Act::Add}, {std::string(40, 'w'), Act::Import}, {"Third", Act::Stop}});
  s.buttons({{std::string(70, 'w'), Act::Start}});
  // finish() is called on the moved writer, so s must not be used afterwards.
  Frame f = std::move(s).finish();
  ASSERT_EQ(f.targets.size(), 2u);
  EXPECT_EQ(f.targets[0].id(), "add:0:0:2");
  EXPECT_EQ(f.targets[1].id(), "import:0:0:12");
  EXPECT_EQ(f.targets[1].x1, 56);
  EXPECT_EQ(f.lines[1].plain(), std::string(60, ' '));  // the line is there even when nothing fits
}

TEST(DashboardFrame, DisabledButtonsAreMutedNeverFocusedAndNotClickable) {
  Ui ui = baseUi(90, 30);
  Frame f = pageFrame(ui);
  // With no search text or filter set there is nothing to reset, so this button is drawn disabled.
  auto reset = std::find_if(f.targets.begin(), f.targets.end(),
                            [](const auto& t) { return t.action.action.act == Act::ClearSearch; });
  ASSERT_NE(reset, f.targets.end());
  EXPECT_TRUE(reset->disabled);
  // Forces the focus onto a disabled target; the label must still read "[ Reset ]", without the
  // focus mark.
  ui.focus = reset->id();
  Frame again = pageFrame(ui);
  EXPECT_NE(again.lines[reset->y].plain().find("[ Reset ]"), std::string::npos);
  EXPECT_FALSE(pageMouse(Page::Models, f.targets, {reset->x0, reset->y, MouseButton::Left, MouseAction::Press}));
}

TEST(DashboardFrame, MouseHitsAndMisses) {
  Ui ui = baseUi(90, 30);
  withLibrary(ui);
  ui.navigate(Page::Library);
  Frame f = pageFrame(ui);
  auto row = std::find_if(f.targets.begin(), f.targets.end(),
                          [](const auto& t) { return t.action.action.act == Act::InstalledRow; });
  ASSERT_NE(row, f.targets.end());
  auto click = [&](int x, int y) {
    return pageMouse(Page::Library, f.targets, {x, y, MouseButton::Left, MouseAction::Press});
  };
  // These are the first and last cells inside the two-cell margins of a 90-column frame; 1 and 88
  // below are the nearest misses.
  for (int x : {2, 87}) {
    auto msg = click(x, row->y);
    ASSERT_TRUE(msg) << x;
    EXPECT_EQ(std::get<UiActionMsg>(*msg), (UiActionMsg{Act::InstalledRow, strprintf("installed-row:0:%d:2", row->y)}));
  }
  EXPECT_FALSE(click(1, row->y));
  EXPECT_FALSE(click(88, row->y));
  EXPECT_FALSE(click(10, row->y - 1)) << "the column captions are not clickable";
  EXPECT_FALSE(pageMouse(Page::Library, f.targets, {10, row->y, MouseButton::Right, MouseAction::Press}));
  EXPECT_FALSE(pageMouse(Page::Library, f.targets, {10, row->y, MouseButton::Left, MouseAction::Release}));

  // The wheel works at any position, here a corner with no target, so the action has an empty id.
  // It moves three rows a notch, negative for up, and the Server page ignores it.
  auto wheel = pageMouse(Page::Library, f.targets, {0, 0, MouseButton::WheelUp, MouseAction::Press});
  EXPECT_EQ(std::get<UiActionMsg>(*wheel), (UiActionMsg{{Act::Scroll, -3}, ""}));
  wheel = pageMouse(Page::Models, f.targets, {0, 0, MouseButton::WheelDown, MouseAction::Press});
  EXPECT_EQ(std::get<UiActionMsg>(*wheel), (UiActionMsg{{Act::Scroll, 3}, ""}));
  EXPECT_FALSE(pageMouse(Page::Server, f.targets, {0, 0, MouseButton::WheelDown, MouseAction::Press}));
}

TEST(DashboardFrame, FooterCases) {
  Ui ui = baseUi(90, 30);
  // Row 26 of 30 holds the footer's message, and row 27 its buttons or hint.
  auto footer = [](const Ui& u) { return pageFrame(u).lines[26].plain(); };
  EXPECT_EQ(footer(ui), "  " + padCells("Ready", 86) + "  ");

  ui.noticeError = true;
  Frame f = pageFrame(ui);
  EXPECT_EQ(f.lines[26].runs[1].style, errorStyle);

  // This release has no files, so its total is 0 bytes. The footer must show 0% instead of
  // dividing by that total.
  ui.downloading = records::ModelRelease{};
  ui.downloading->Name = "empty";
  f = pageFrame(ui);
  EXPECT_TRUE(f.lines[26].plain().starts_with("  ──────────   0%  0.00 / 0.00 GiB · empty")) << f.lines[26].plain();
  EXPECT_NE(f.lines[27].plain().find("[ Pause download ] [ Library ]"), std::string::npos);

  ui.downloading.reset();
  // The finished model isn't in the library list yet, so its button is drawn but disabled until a
  // model of that name is added.
  ui.completedDownload = "qwen3:0.6b-4bit";
  f = pageFrame(ui);
  ASSERT_FALSE(f.targets.empty());
  auto open = std::find_if(f.targets.begin(), f.targets.end(),
                           [](const auto& t) { return t.action.action.act == Act::ReadyModel; });
  ASSERT_NE(open, f.targets.end());
  EXPECT_TRUE(open->disabled);
  ui.models.push_back({"qwen3:0.6b-4bit", "/m", "qwen3"});
  f = pageFrame(ui);
  // Assigning f replaced its targets and invalidated the old iterator, so the button is looked up
  // again.
  open = std::find_if(f.targets.begin(), f.targets.end(),
                      [](const auto& t) { return t.action.action.act == Act::ReadyModel; });
  EXPECT_FALSE(open->disabled);

  // Clears the finished download first, so that the footer has only the running operation to
  // report.
  ui.completedDownload.clear();
  ui.busy = true;
  ui.operation = Operation::Updating;
  f = pageFrame(ui);
  EXPECT_TRUE(f.lines[26].plain().starts_with("  Updating Tarvinel…"));
  EXPECT_TRUE(f.lines[27].plain().starts_with("  You can keep browsing while this finishes."));
}

TEST(DashboardFrame, PadKeepsWholeClustersAndMarksTheCut) {
  // When text is cut, one cell goes to the "…". In "日本語" at 4 cells, 日 takes 2 and the mark 1; 本
  // would need 2 more, so a space fills the last cell. "🚀🚀" at 3 comes out even, as 2 + 1.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"Qwen3 8B", 10, "Qwen3 8B  "},
      {"Qwen3 8B", 8, "Qwen3 8B"},
      {"Qwen3 8B", 5, "Qwen…"},
      {"日本語", 4, "日… "},  // a wide character that does not fit leaves a space
      {"🚀🚀", 3, "🚀…"},
      {"abc", 0, ""},
      {"abc", -3, ""},
      {"a\x1b[31mb", 4, "a\uFFFD[…"},  // an escape sequence is shown, never sent
  };
  for (const auto& [text, n, expected] : cases) {
    Styled out = pad(Styled(text), n);
    EXPECT_EQ(out.plain(), expected) << text << " in " << n;
    // A negative width counts as zero, so callers may pass a difference that went below zero.
    EXPECT_EQ(out.width(), std::max(n, 0)) << text << " in " << n;
  }
  EXPECT_EQ(countLabel(1, "model"), "1 model");
  EXPECT_EQ(countLabel(0, "model"), "0 models");
  EXPECT_EQ(countLabel(2, "format"), "2 formats");
}

TEST(DashboardFrame, ACutDropsTheLinesBelowAndTheirTargets) {
  FrameWriter s(60, 24, "", "");
  // The 25 rows sit at y 0 to 24, one more than the frame's height of 24.
  for (int i = 0; i < 25; ++i) s.buttons({{strprintf("Row %d", i), Act::Details}});
  s.cut(20);
  Frame f = std::move(s).finish();
  // After the cut, finish() must not fill the frame back up to 24 lines. Rows 0 to 19 remain, so
  // the last target is at y 19 and none points below the picture.
  EXPECT_EQ(f.lines.size(), 20u);
  ASSERT_EQ(f.targets.size(), 20u);
  EXPECT_EQ(f.targets.back().y, 19);
}

}  // namespace
}  // namespace tarvinel::dashboard
