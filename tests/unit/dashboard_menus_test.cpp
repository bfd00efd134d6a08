// Menus, actions, tasks and popups over Update and View, without a terminal; the tasks that
// touch the outside world run against a temporary home and the development release service.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/cells.h"
#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/popup.h"
#include "dashboard/update_internal.h"
#include "dashboard/view.h"
#include "dashboard_fixtures.h"
#include "library/registry.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::dashboard {
namespace {

namespace fs = std::filesystem;
using records::ModelRelease;

// Checks the dashboard's menus, popups and tasks by acting on a record and reading the result. The
// menu tests call performMenu or Update and look at the record, its options and the command,
// without running that command. The task tests run the commands through SystemEffects against a
// temporary home and a local release server, and feed the answers back into Update, as the
// fixtures' settle does for a whole chain. The popup tests read the drawn box or frame, where
// rows, columns and click targets must agree. The record is the state shared by the steps of a
// test, so most steps depend on the ones before.
ModelRelease entry(std::string name, std::string title, std::string description, std::int64_t size,
                   std::string family = "Kit") {
  ModelRelease m;
  m.Name = std::move(name);
  m.Title = std::move(title);
  m.Description = std::move(description);
  m.Family = std::move(family);
  // A single file carries the whole size, so the size the variant list prints and sorts by is
  // exactly the number passed in.
  m.Files.push_back({"model.safetensors", "", "", size});
  return m;
}

// The ll suffix makes this a 64-bit number before the shift. Multiplied by a fraction it becomes a
// double, which is why the sizes below are cast back.
constexpr std::int64_t kGiB = 1ll << 30;

Ui fixture() { return fixtures::libraryRecord(); }

// A small catalog: one title in three sizes, one alone.
Ui kitUi() {
  Ui ui = fixture();
  // The order here is not the order shown: variants are listed by size, so index 1 of the variant
  // list is k:4 and not k:3.
  ui.catalog = {entry("k:6", "Kit 1B", "6BIT", static_cast<std::int64_t>(0.6 * kGiB)),
                entry("k:3", "Kit 1B", "3BIT", static_cast<std::int64_t>(0.3 * kGiB)),
                entry("k:4", "Kit 1B", "4BIT", static_cast<std::int64_t>(0.5 * kGiB)),
                entry("solo", "Solo", "BF16", kGiB, "Other")};
  // The shared record comes with two installed models. Without them each entry starts as not
  // installed, and a test adds the ones it needs.
  ui.models.clear();
  ui.expandedFamilies["Kit"] = true;
  ui.catalogSelected = 0;
  return ui;
}

std::vector<std::string> labels(const std::vector<MenuOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.label);
  return out;
}

// One record is changed step by step, and menuOptions works the list out again from it each time.
// Each expectation therefore rests on every change above it, such as busy being reset before the
// model counts as installed.
TEST(DashboardMenus, ModelPopupOffersWhatFitsTheModel) {
  Ui ui = kitUi();
  ui.openPopup(Popup::Model);
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Download model", "Choose format / size", "Close"}));
  // A paused download changes the label only. The action is still Download, so resuming from this
  // popup takes the same path as starting.
  ui.pausedDownload = "k:4";
  EXPECT_EQ(menuOptions(ui)[0].label, "Resume download");
  EXPECT_EQ(menuOptions(ui)[0].action, Action(Act::Download));
  ui.busy = true;
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Choose format / size", "Close"}));
  ui.busy = false;
  ui.models.push_back({"k:4", "/m/k4", "qwen3"});
  EXPECT_EQ(labels(menuOptions(ui)),
            (std::vector<std::string>{"Start server", "Verify files", "Remove…", "Choose format / size", "Close"}));
  // The server runs one thing at a time, so for an installed model the first option now leads to
  // the server page and no longer starts anything.
  ui.status.Running = true;
  EXPECT_EQ(menuOptions(ui)[0], (MenuOption{"View server", Act::Server}));
  // With a header under the cursor there is no model to act on, and nothing but Close is left.
  ui.catalogHeader = "Kit";
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Close"}));
}

TEST(DashboardMenus, FilterAndVariantLists) {
  Ui ui = fixture();
  ui.openPopup(Popup::Precision);
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"All formats", "3BIT", "4BIT", "5BIT", "6BIT", "8BIT",
                                                               "BF16", "FP16", "MXFP4", "MXFP8", "NVFP4", "Cancel"}));
  ui.openPopup(Popup::Family);
  auto families = menuOptions(ui);
  EXPECT_EQ(labels(families),
            (std::vector<std::string>{"All families", "Gemma 4", "Qwen3", "Qwen3.5", "Qwen3.6", "Qwen3.8", "Cancel"}));
  // The first option carries an empty family, so choosing it removes the filter set here.
  ui.family = "Qwen3";
  EXPECT_EQ(performMenu(ui, families[0].action).ui.family, "");
  // Each filter menu opens on the choice in force.
  EXPECT_EQ(performMenu(ui, Act::FamilyMenu).ui.popupSelected, 2);
  // Counting from "All formats" as 0, BF16 is row 6. With no filter set, a menu opens on row 0.
  ui.precision = "BF16";
  EXPECT_EQ(performMenu(ui, Act::PrecisionMenu).ui.popupSelected, 6);
  ui.family.clear();
  EXPECT_EQ(performMenu(ui, Act::FamilyMenu).ui.popupSelected, 0);

  Ui kit = fixture();
  // Both entries share the title "A" and so are variants of one model. Their sizes are rounded to
  // two places: 2.0013 shows as 2.00 and 7.503 as 7.50.
  kit.catalog = {entry("a", "A", "4BIT", static_cast<std::int64_t>(2.0013 * kGiB)),
                 entry("b", "A", "BF16", static_cast<std::int64_t>(7.503 * kGiB))};
  kit.models = {{"b", "/m/b", "qwen3"}};
  kit.expandedFamilies["Kit"] = true;
  kit.openPopup(Popup::Variants);
  auto options = menuOptions(kit);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].label, "4BIT       2.00 GiB");
  EXPECT_EQ(options[1].label, "BF16       7.50 GiB  Installed");
  EXPECT_EQ(options[2], (MenuOption{"Back", Act::Details}));
}

TEST(DashboardMenus, ChoosingAVariantShowsItAndReturnsToTheModel) {
  Ui ui = kitUi();
  // This search hides the 4BIT variant chosen below. Keeping it would leave the choice out of
  // sight, so the search is cleared and the notice says why.
  ui.catalogQuery = "6bit";
  ui.openPopup(Popup::Variants);
  auto step = performMenu(ui, Action{Act::Variant, 1});  // 0.3, 0.5, 0.6 GiB: the 0.5 one
  // The choice is stored under the title in lower case, so "Kit 1B" is found as "kit 1b", and its
  // value is the name of the chosen entry.
  EXPECT_EQ(step.ui.variants["kit 1b"], "k:4");
  EXPECT_EQ(step.ui.catalogQuery, "");
  EXPECT_EQ(step.ui.notice, "Search cleared to show the selected format.");
  EXPECT_EQ(step.ui.popup, Popup::Model);
  EXPECT_EQ(activeModel(step.ui)->Name, "k:4");
  // A number out of range changes nothing but still returns to the model popup.
  auto bad = performMenu(ui, Action{Act::Variant, 7}).ui;
  EXPECT_TRUE(bad.variants.empty());
  EXPECT_EQ(bad.popup, Popup::Model);
  EXPECT_EQ(performMenu(ui, Action{Act::Variant, -1}).ui.popup, Popup::Model);
}

TEST(DashboardMenus, ActionsThatWorkAtAnyTime) {
  Ui ui = fixture();
  // A task counts as running for this whole test, since the records below are copied from this
  // one.
  ui.busy = true;

  // Called directly, performMenu gives the bare clipboard command. Through Update the same action
  // comes back as a batch, with the command that ends the notice added.
  auto copy = performMenu(ui, Act::CopyEndpoint);
  EXPECT_EQ(copy.cmd.kind, Cmd::Kind::Clipboard);
  EXPECT_EQ(copy.cmd.text, "http://127.0.0.1:8011/v1");
  EXPECT_EQ(copy.ui.notice, "Endpoint sent to your terminal clipboard.");

  Ui noticed = ui;
  noticed.notice = "boom";
  noticed.noticeError = true;
  noticed.pausedDownload = "x";
  // Dismiss clears the text and forgets the paused download, so Resume is no longer offered. The
  // error flag keeps its value.
  auto dismissed = performMenu(noticed, Act::Dismiss).ui;
  EXPECT_TRUE(dismissed.notice.empty() && dismissed.pausedDownload.empty());
  EXPECT_TRUE(dismissed.noticeError);

  Ui downloading = ui;
  downloading.downloading = ui.catalog[0];
  downloading.download = 3;
  // The command carries the number of the download to stop, so a late pause cannot stop a later
  // one. With no download running, Cancel gives neither a notice nor a command.
  auto pausing = performMenu(downloading, Act::Cancel);
  EXPECT_EQ(pausing.ui.notice, "Pausing download…");
  ASSERT_EQ(pausing.cmd.kind, Cmd::Kind::Effect);
  EXPECT_EQ(std::get<effect::CancelPull>(pausing.cmd.effect).download, 3);
  EXPECT_TRUE(performMenu(ui, Act::Cancel).ui.notice.empty());
  EXPECT_FALSE(performMenu(ui, Act::Cancel).cmd);

  auto doctor = performMenu(ui, Act::Doctor);
  EXPECT_EQ(doctor.ui.popup, Popup::Doctor);
  EXPECT_EQ(doctor.cmd.name, "system");
  auto logs = performMenu(ui, Act::Logs);
  EXPECT_EQ(logs.ui.popup, Popup::Logs);
  EXPECT_EQ(logs.cmd.name, "snapshot");

  // Where this leads depends on the library: to the installed models if there are some, else to
  // the catalog to find one.
  EXPECT_EQ(performMenu(ui, Act::ChooseModel).ui.page, Page::Library);
  Ui none = ui;
  none.models.clear();
  EXPECT_EQ(performMenu(none, Act::ChooseModel).ui.page, Page::Models);
  EXPECT_EQ(performMenu(none, Act::ServerSelect).ui.page, Page::Models);

  Ui serving = ui;
  // The running model's name matches no installed model. The action still opens the Library page,
  // with a notice in place of a selection, and choosing another model leads to the server page
  // while the server runs.
  serving.status = {true, true, "elsewhere", "", 1, std::nullopt, ""};
  auto model = performMenu(serving, Act::ServerModel).ui;
  EXPECT_EQ(model.page, Page::Library);
  EXPECT_EQ(model.notice, "The running model is not registered in this library.");
  EXPECT_EQ(performMenu(serving, Act::ServerSelect).ui.page, Page::Server);
  Ui pick = ui;
  pick.selected = 1;
  auto select = performMenu(pick, Act::ServerSelect).ui;
  EXPECT_EQ(select.popup, Popup::ServerSelect);
  EXPECT_EQ(select.popupSelected, 1);
  EXPECT_EQ(labels(menuOptions(select)),
            (std::vector<std::string>{"mine", "Qwen3 0.6B · 4BIT  (selected)", "Browse more models", "Cancel"}));
  // The pick goes by name; the index is 0 in both calls. A model that left the library while the
  // popup was open thus gives a notice and does not select whatever moved into its row.
  EXPECT_EQ(performMenu(select, Action{Act::ServerPick, 0, "mine"}).ui.selected, 0);
  auto gone = performMenu(select, Action{Act::ServerPick, 0, "vanished"}).ui;
  EXPECT_EQ(gone.notice, "That model is no longer installed. Choose another model.");
  EXPECT_TRUE(gone.noticeError);

  Ui done = ui;
  done.completedDownload = "qwen3:0.6b-4bit";
  // Takes the user to the finished download by its name, at index 1 here, and forgets it so that
  // it is not announced again.
  auto ready = performMenu(done, Act::ReadyModel).ui;
  EXPECT_EQ(ready.page, Page::Library);
  EXPECT_EQ(ready.selected, 1);
  EXPECT_TRUE(ready.completedDownload.empty());

  // Task actions wait for the running task.
  for (Act a : {Act::Download, Act::Start, Act::Stop, Act::Import, Act::Update, Act::Add, Act::Directory}) {
    // Each of these is refused before it does anything: no command, and for Add and Directory no
    // input field either.
    auto step = performMenu(ui, a);
    EXPECT_EQ(step.ui.notice, "A task is already running. You can keep browsing.") << actionName(a);
    EXPECT_FALSE(step.cmd) << actionName(a);
    EXPECT_EQ(step.ui.mode, InputMode::None) << actionName(a);
  }
}

TEST(DashboardMenus, TheStartRule) {
  Ui ui = fixture();
  // Makes the Library selection, and not the catalog cursor, the model to start. Row 1 is the
  // installed qwen3 model.
  ui.catalogFocus = false;
  ui.selected = 1;
  Ui running = ui;
  running.status.Running = true;
  auto step = performMenu(running, Act::Start);
  EXPECT_EQ(step.ui.page, Page::Server);
  EXPECT_FALSE(step.cmd);

  Ui notInstalled = fixture();
  toggleAllFamilies(notInstalled);
  // With the families open this row is a model that is not installed, so Start goes to the Library
  // page to have one chosen.
  notInstalled.catalogSelected = 5;
  step = performMenu(notInstalled, Act::Start);
  EXPECT_EQ(step.ui.page, Page::Library);
  EXPECT_EQ(step.ui.notice, "Choose an installed model to start serving.");

  Ui noRuntime = ui;
  // An empty runtime means that none is installed. Nothing could serve the model, so Start leads
  // to Settings, where the update can install it.
  noRuntime.config.Runtime.clear();
  step = performMenu(noRuntime, Act::Start);
  EXPECT_EQ(step.ui.page, Page::Settings);
  EXPECT_EQ(step.ui.notice, "Install the runtime with Update Tarvinel, then start your model.");

  // The same record with nothing in the way: the page, the status text and the operation change at
  // once, before the task has run.
  step = performMenu(ui, Act::Start);
  EXPECT_EQ(step.ui.page, Page::Server);
  EXPECT_EQ(step.ui.operation, Operation::StartingServer);
  EXPECT_TRUE(step.ui.busy);
  EXPECT_EQ(step.cmd.name, "task");
  EXPECT_EQ(statusText(step.ui), "Starting");

  EXPECT_FALSE(performMenu(ui, Act::Stop).cmd);  // not running: nothing
}

// Stop and Update ask first, saying what they replace; an update with nothing to replace says
// so instead.
TEST(DashboardMenus, StopAndUpdateAskFirst) {
  Ui ui = fixture();
  ui.status.Running = true;
  ui.status.Model = "qwen3:0.6b-4bit";
  ui.status.Endpoint = "http://127.0.0.1:8011/v1";
  auto asked = performMenu(ui, Act::Stop);
  EXPECT_FALSE(asked.cmd);
  ASSERT_EQ(asked.ui.popup, Popup::Confirm);
  EXPECT_EQ(labels(menuOptions(asked.ui)), (std::vector<std::string>{"Stop server", "Cancel"}));
  auto box = popupBox(asked.ui);
  EXPECT_EQ(box.lines[0].plain().substr(0, 16), "Stop the server?");
  EXPECT_TRUE(box.lines[2].plain().starts_with("qwen3:0.6b-4bit stops answering at "));
  EXPECT_TRUE(box.lines[3].plain().starts_with("http://127.0.0.1:8011/v1 "));
  // It opens on Cancel: Enter keeps the server, Up and Enter stop it.
  auto kept = Update(asked.ui, KeyMsg{"enter"});
  EXPECT_EQ(kept.ui.popup, Popup::None);
  EXPECT_EQ(kept.ui.operation, Operation::None) << "Cancel";
  // From Cancel on row 1, Up reaches the first option, and Enter then gives the command that stops
  // the server.
  auto stopping = Update(Update(asked.ui, KeyMsg{"up"}).ui, KeyMsg{"enter"});
  EXPECT_EQ(stopping.ui.operation, Operation::StoppingServer);
  EXPECT_TRUE(std::holds_alternative<effect::StopServer>(stopping.cmd.effect));

  // The three versions are the installed runtime, the running program and the newest release
  // known. An empty runtime means not installed, an empty release that the service has not
  // answered yet.
  struct Case {
    std::string runtime, program, release;
    std::vector<std::string> body;  // empty: up to date, nothing asked
  };
  // Only what would change is listed. In the second row the program already is 0.5.0, so the
  // runtime stands alone; in the third no target is known, so both present versions are shown
  // without an arrow.
  const Case cases[] = {
      {"0.4.1", "0.4.2", "0.5.0", {"Runtime   0.4.1 → 0.5.0", "Tarvinel  0.4.2 → 0.5.0 (replaces this program)"}},
      {"", "0.5.0", "0.5.0", {"Runtime   not installed → 0.5.0"}},
      {"0.4.1",
       "0.4.2",
       "",
       {"The release service is asked for the newest version first.", "Runtime   0.4.1", "Tarvinel  0.4.2"}},
      {"0.5.0", "0.5.0", "0.5.0", {}},
  };
  for (const auto& c : cases) {
    Ui u = fixture();
    u.config.Runtime = c.runtime;
    u.programVersion = c.program;
    u.releaseVersion = c.release;
    auto step = performMenu(u, Act::Update);
    if (c.body.empty()) {
      EXPECT_EQ(step.ui.popup, Popup::None);
      EXPECT_EQ(step.ui.notice, "Tarvinel and its runtime are up to date (0.5.0).");
      EXPECT_FALSE(step.cmd);
      continue;
    }
    ASSERT_EQ(step.ui.popup, Popup::Confirm) << c.release;
    auto lines = popupBox(step.ui).lines;
    for (std::size_t i = 0; i < c.body.size(); ++i) {
      // The first two lines of the box are its title and the gap below it. Lines are padded to the
      // width of the box, so they are trimmed before the comparison.
      EXPECT_EQ(std::string(trimSpace(lines[2 + i].plain())), c.body[i]) << c.release;
    }
    // The label depends on the runtime alone: "Install runtime" when there is none, even if the
    // program would be left as it is.
    EXPECT_EQ(menuOptions(step.ui)[0].label, c.runtime.empty() ? "Install runtime" : "Update");
    auto running = performMenu(step.ui, menuOptions(step.ui)[0].action);
    EXPECT_TRUE(std::holds_alternative<effect::UpdateTarvinel>(running.cmd.effect)) << c.release;
  }
}

TEST(DashboardMenus, APortHeldElsewhereOffersTheNextFreeOne) {
  Ui ui = fixture();
  ui.navigate(Page::Library);  // the selected installed model is the one to serve
  ui.busy = true;
  // Puts the record in the middle of a start, which is when this answer arrives. The answer must
  // end the task first, or the retry would be refused as a second one.
  ui.operation = Operation::StartingServer;
  ui = Update(ui, PortTakenMsg{8011, 8013}).ui;
  EXPECT_FALSE(ui.busy);
  ASSERT_EQ(ui.popup, Popup::Confirm);
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Start on port 8013", "Cancel"}));
  // This question opens on its first option, so Enter alone accepts the new port. The port goes
  // into the command and into the endpoint the record shows.
  auto started = Update(ui, KeyMsg{"enter"});
  ASSERT_TRUE(std::holds_alternative<effect::StartServer>(started.cmd.effect));
  EXPECT_EQ(std::get<effect::StartServer>(started.cmd.effect).port, 8013);
  EXPECT_EQ(started.ui.serverEndpoint(), "http://127.0.0.1:8013/v1");
  // A second port of 0 says that no free one was found, so there is nothing to offer but Close.
  EXPECT_EQ(labels(menuOptions(Update(fixture(), PortTakenMsg{8011, 0}).ui)), (std::vector<std::string>{"Close"}));
}

// Refresh says how it went; a catalog the service could not give leaves the built-in one, and
// the page says so.
TEST(DashboardMenus, RefreshSaysWhetherItWorked) {
  Ui ui = fixture();
  ui = Update(ui, CatalogMsg{{}, Error("fetch release: connection refused")}).ui;
  EXPECT_EQ(ui.notice, "") << "the first load is no answer to a Refresh";
  EXPECT_NE(pageFrame(ui).text().find("Built-in catalog shown: service could not be reached"), std::string::npos);
  // Marks the next catalog answer as the reply to a Refresh. Its command is dropped, and the test
  // hands in the answer itself.
  ui = performMenu(ui, Act::Refresh).ui;
  ui = Update(ui, CatalogMsg{{}, Error("fetch release: connection refused")}).ui;
  EXPECT_EQ(ui.notice, "Refresh failed: the release service could not be reached. Built-in catalog shown.");
  EXPECT_TRUE(ui.noticeError);
  ui = performMenu(ui, Act::Refresh).ui;
  // The third value is the newest release version, which the update question reads later. A good
  // answer also takes the line about the built-in catalog off the page.
  ui = Update(ui, CatalogMsg{ui.catalog, std::nullopt, "0.5.0"}).ui;
  EXPECT_EQ(ui.notice, "Catalog refreshed from the release service.");
  EXPECT_EQ(ui.releaseVersion, "0.5.0");
  EXPECT_EQ(pageFrame(ui).text().find("Built-in catalog shown"), std::string::npos);
}

TEST(DashboardMenus, ResultsEndTasks) {
  // A record in the middle of a download, used twice: once for a cancelled end and once for a good
  // one.
  Ui ui = fixture();
  ui.busy = true;
  ui.operation = Operation::Downloading;
  ui.downloading = ui.catalog[0];
  ui.download = 1;
  // Cancelling arrives as an error but counts as a pause: the success message is ignored, the name
  // is kept for Resume and the notice is not marked as an error.
  auto paused = Update(ui, ResultMsg{"Download complete. Your model is ready in Library.", Error::canceled()});
  EXPECT_FALSE(paused.ui.busy);
  EXPECT_EQ(paused.ui.operation, Operation::None);
  EXPECT_EQ(paused.ui.download, 0);
  EXPECT_FALSE(paused.ui.downloading);
  EXPECT_EQ(paused.ui.pausedDownload, ui.catalog[0].Name);
  EXPECT_EQ(paused.ui.notice, "Download paused. Choose Resume to continue.");
  EXPECT_FALSE(paused.ui.noticeError);
  EXPECT_EQ(fixtures::cmdNames(paused.cmd), (std::vector<std::string>{"snapshot", "notice"}));

  auto done = Update(ui, ResultMsg{"Download complete. Your model is ready in Library.", std::nullopt}).ui;
  EXPECT_EQ(done.completedDownload, ui.catalog[0].Name);
  EXPECT_EQ(done.notice, "Download complete. Your model is ready in Library.");

  Ui add = fixture();
  add.busy = true;
  // What submitting the field left behind. A failed task opens the field again from these two,
  // with the error beside it, and then clears the pending mode.
  add.pendingMode = InputMode::Add;
  add.pendingInput = "/models/añ";
  auto failed = Update(add, ResultMsg{"Model added to Library.", Error("model directory needs config.json")}).ui;
  EXPECT_EQ(failed.mode, InputMode::Add);
  EXPECT_EQ(failed.input, "/models/añ");
  // Counts characters: eight for "/models/" and two for "añ", although the text is eleven bytes
  // long.
  EXPECT_EQ(failed.cursor, 10);
  EXPECT_EQ(failed.fieldError, "model directory needs config.json");
  EXPECT_EQ(failed.notice, "model directory needs config.json");
  EXPECT_TRUE(failed.noticeError);
  EXPECT_TRUE((failed.pendingMode == InputMode::None));
}

// A model of the signed catalog served by the development release service.
struct Published {
  // Members are destroyed in reverse order, so the server is gone before the temporary folder that
  // holds the home is removed.
  testing::TempDir tmp;
  releasekit::Server server;
  App app;
  Published() {
    app.Home = tmp / "home";
    app.UserHome = tmp / "user";
    app.API = server.base();
    // The catalog is accepted only if its signature matches this key, so it has to belong to the
    // key that signedEnvelope signs with.
    app.PublicKey = testing::devPublicKey();
    fs::create_directories(app.Home);
    fs::create_directories(app.UserHome);
    std::string source = testing::writeModelFolder(tmp / "source");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : testing::listDir(source)) {
      // The contents are kept beside being served, because the catalog entry is built from the
      // same bytes. A pull then finds files that match their entry.
      files.emplace_back(name, testing::readFile(source + "/" + name));
      server.set("/files/" + name, files.back().second);
    }
    Json manifest = testing::baseManifest();
    Json model = testing::modelEntry("tiny:4bit", server.base(), files);
    model["title"] = "Tiny";
    model["family"] = "Kit";
    manifest["models"] = Json::array({model});
    // Signed last, since the signature covers the manifest as it is at this moment. A change made
    // to it afterwards would not be served.
    server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
  }
};

// Loads the catalog the way the dashboard does: the request becomes a command, settle runs it
// against the server, and the answer goes through Update.
Ui loaded(tui::Effects& effects) {
  Ui ui = fixtures::startingRecord();
  ui = fixtures::settle(effects, Update(ui, CatalogRequestMsg{}));
  ui = Update(ui, UiActionMsg{{Act::FamilyToggle, 0}, ""}).ui;  // open "Kit": the cursor on Tiny
  return ui;
}

TEST(DashboardTasks, ADownloadPausedBeforeItsTransferThenResumedToTheEnd) {
  Published p;
  tui::SystemEffects effects(p.app, Context());
  Ui ui = loaded(effects);
  ASSERT_EQ(activeModel(ui)->Name, "tiny:4bit");
  auto started = performMenu(ui, Act::Download);
  ASSERT_EQ(started.cmd.name, "task");
  EXPECT_EQ(started.ui.operation, Operation::Downloading);
  // Paused before the pull even starts: the pause is kept for it.
  auto pausing = performMenu(started.ui, Act::Cancel);
  // Running the pause gives no message of its own. It is remembered under the download's number,
  // and the pull run next ends as cancelled.
  EXPECT_FALSE(effects.run(pausing.cmd.effect));
  ui = Update(pausing.ui, *effects.run(started.cmd.effect)).ui;
  EXPECT_EQ(ui.pausedDownload, "tiny:4bit");
  EXPECT_EQ(ui.notice, "Download paused. Choose Resume to continue.");

  // The search hides the paused model. Resume has to clear it, or the page would not show the
  // download it continues.
  ui.catalogQuery = "nothing matches";
  auto resumed = performMenu(ui, Act::Resume);
  ASSERT_EQ(resumed.cmd.name, "task");
  EXPECT_TRUE(resumed.ui.catalogQuery.empty());
  EXPECT_EQ(activeModel(resumed.ui)->Name, "tiny:4bit");
  EXPECT_NE(resumed.ui.download, started.ui.download) << "a new number: the old pause does not touch it";
  ui = fixtures::settle(effects, std::move(resumed));
  EXPECT_EQ(ui.notice, "Download complete. Your model is ready in Library.");
  // The snapshot measures a download where the pull puts it: all of it is there now.
  auto measured = std::get<SnapshotMsg>(*effects.run(snapshot(started.ui).effect));
  EXPECT_EQ(measured.progressName, "tiny:4bit");
  EXPECT_EQ(measured.progressBytes, started.ui.downloading->Bytes());
  EXPECT_EQ(ui.completedDownload, "tiny:4bit");
  auto models = library::Models(p.app);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "tiny:4bit");
  // A snapshot carries the library the pull changed once; the next finds the same reading of
  // the configuration and carries none.
  Cmd fresh = nextSnapshot(ui);
  ui = Update(ui, *effects.run(fresh.effect)).ui;
  ASSERT_EQ(ui.models.size(), 1u);
  auto again = std::get<SnapshotMsg>(*effects.run(nextSnapshot(ui).effect));
  EXPECT_TRUE(again.libraryUnchanged);
  // Empty because nothing changed, not because the library is empty: the flag has to be read
  // before the list.
  EXPECT_TRUE(again.models.empty());
  EXPECT_EQ(again.libraryVersion, ui.libraryVersion);
}

// A model's popup verifies its files and removes it: the removal popup offers to delete the
// files only of a folder a pull created, and says why not otherwise.
TEST(DashboardTasks, VerifyAndRemoveFromTheLibrary) {
  Published p;
  tui::SystemEffects effects(p.app, Context());
  Ui ui = loaded(effects);
  ui = fixtures::settle(effects, performMenu(ui, Act::Download));
  std::string local = testing::writeModelFolder(p.tmp / "local/Mine");
  // With no name given, the model takes the name of its folder, "Mine". It lies outside the models
  // folder, which decides later what its removal may delete.
  ASSERT_TRUE(library::AddModel(p.app, local, ""));
  auto added = effects.run(nextSnapshot(ui).effect);
  ui = fixtures::settle(effects, Update(ui, *added));
  ASSERT_EQ(ui.models.size(), 2u);
  ui.navigate(Page::Library);
  // Found by name, so the test does not depend on the order in which the library lists its two
  // models.
  ui.selected = ui.firstModelIndex("tiny:4bit");
  // Copied, because the record is replaced several times below and the folder is looked for again
  // after the model has gone.
  const std::string folder = ui.models[static_cast<std::size_t>(ui.selected)].Path;
  EXPECT_GT(ui.measuredSize(ui.models[static_cast<std::size_t>(ui.selected)]), 0) << "sizes measured with the library";

  // One flipped byte: the verify names the file.
  std::string weights = folder + "/model.safetensors";
  std::string bytes = testing::readFile(weights);
  // Changes one bit and leaves the size as it was, so only a checksum can find the damage.
  bytes[bytes.size() / 2] ^= 1;
  testing::writeFile(weights, bytes);
  auto verifying = performMenu(ui, Act::Verify);
  EXPECT_EQ(verifying.ui.operation, Operation::Verifying);
  ui = fixtures::settle(effects, std::move(verifying));
  ASSERT_EQ(ui.popup, Popup::Verified);
  auto lines = popupBox(ui).lines;
  EXPECT_TRUE(lines[2].plain().starts_with("1 of ")) << lines[2].plain();
  EXPECT_TRUE(lines[3].plain().starts_with("model.safetensors: checksum mismatch")) << lines[3].plain();

  ui.popup = Popup::None;
  ui = fixtures::settle(effects, performMenu(ui, Act::RemoveMenu));
  ASSERT_EQ(ui.popup, Popup::Remove);
  auto options = menuOptions(ui);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].label, "Remove from library");
  EXPECT_TRUE(options[1].label.starts_with("Remove and delete files (frees ")) << options[1].label;
  // A model in use cannot be removed. It may be in use in two ways, as the server's one model or
  // in the gateway's list of loaded models, and each is tried without the other.
  ui.status.Running = true;
  ui.status.Model = "tiny:4bit";
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Cancel"})) << "being served";
  ui.status.Model.clear();
  ui.status.Gateway = std::vector<std::string>{"other", "tiny:4bit"};
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Cancel"})) << "loaded by the gateway";
  ui.status.Gateway = std::vector<std::string>{"other"};
  EXPECT_EQ(menuOptions(ui).size(), 3u) << "the gateway serves only what it has loaded";
  // The options read before the status was changed are used again here, so the status goes back to
  // a stopped server first.
  ui.status = {};
  ui = fixtures::settle(effects, performMenu(ui, options[1].action));
  EXPECT_TRUE(ui.notice.starts_with("Removed tiny:4bit and deleted its files (")) << ui.notice;
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_EQ(ui.models.size(), 1u);

  // A folder added from elsewhere keeps its files: only the plain removal is offered.
  ui.selected = 0;
  ui = fixtures::settle(effects, performMenu(ui, Act::RemoveMenu));
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Remove from library", "Cancel"}));
  auto body = popupBox(ui).lines;
  // The sentence is looked for in every line, since its place depends on how the text above it
  // wraps.
  bool said = std::any_of(body.begin(), body.end(), [](const auto& l) {
    return l.plain().starts_with("its folder was not created by a tarvinel pull.");
  });
  EXPECT_TRUE(said);
  ui = fixtures::settle(effects, performMenu(ui, menuOptions(ui)[0].action));
  EXPECT_EQ(ui.notice, "Removed Mine from Library. Its files stay on disk.");
  EXPECT_TRUE(ui.models.empty());
  EXPECT_TRUE(fs::exists(local + "/config.json"));
}

// A partial file an earlier run left in the models folder is found for the catalog entry.
TEST(DashboardTasks, AnUnfinishedDownloadIsFoundAtStart) {
  Published p;
  tui::SystemEffects effects(p.app, Context());
  Ui ui = loaded(effects);
  EXPECT_TRUE(ui.pausedDownload.empty()) << "nothing on disk yet";
  // The colon of "tiny:4bit" becomes a dash in the folder's name, and an unfinished file has
  // ".part" added to its own. Its 100 bytes are the progress reported below.
  testing::writeFile(p.app.Home + "/models/tiny-4bit/model.safetensors.part", std::string(100, 'p'));
  auto found = effects.run(effect::FindPartial{ui.catalog});
  ASSERT_TRUE(found);
  auto& partial = std::get<PartialFoundMsg>(*found);
  EXPECT_EQ(partial.name, "tiny:4bit");
  EXPECT_EQ(partial.bytes, 100);
}

TEST(DashboardTasks, ImportAddAndFolderRunTheLibraryOperations) {
  Published p;
  tui::SystemEffects effects(p.app, Context());
  Ui ui = fixtures::startingRecord(p.app.Home);
  auto import = performMenu(ui, Act::Import);
  EXPECT_EQ(import.ui.operation, Operation::FindingModels);
  // The user's home is still empty, so finding nothing is a good result with a hint and not an
  // error. The answer is not put into the record, which stays idle for the second import.
  auto result = std::get<ResultMsg>(*effects.run(import.cmd.effect));
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.message, "No new compatible models found. Use Add existing to select another folder.");

  // The folder layout of the Hugging Face cache inside the user's home, which the import searches.
  // The model is registered where it lies.
  std::string folder = testing::writeModelFolder(p.tmp / "user/.cache/huggingface/hub/models--org--Tiny/snapshots/abc");
  result = std::get<ResultMsg>(*effects.run(performMenu(ui, Act::Import).cmd.effect));
  EXPECT_EQ(result.message, "Added 1 local models to Library. No weights copied or downloaded.");

  openInput(ui, InputMode::Add);
  // No such folder exists, so the task fails and the field opens again with the same path to
  // correct.
  insertText(ui, p.tmp / "nothing-here");
  ui = fixtures::settle(effects, submitInput(ui));
  EXPECT_EQ(ui.mode, InputMode::Add);
  EXPECT_FALSE(ui.fieldError.empty());
  EXPECT_EQ(ui.input, p.tmp / "nothing-here");

  // A leading ~/ is the user's home folder.
  testing::writeModelFolder(p.tmp / "user/Models/Tilde");
  // The failed attempt left the field open with its text. Both are cleared, or the next path would
  // be added to the old one.
  ui.mode = InputMode::None;
  openInput(ui, InputMode::Add);
  ui.input.clear();
  insertText(ui, "~/Models/Tilde");
  ui = fixtures::settle(effects, submitInput(ui));
  EXPECT_EQ(ui.notice, "Model added to Library.") << ui.fieldError;
  EXPECT_TRUE(ui.installed("Tilde"));

  ui.mode = InputMode::None;
  openInput(ui, InputMode::Directory);
  ui.input.clear();
  insertText(ui, p.tmp / "downloads");
  ui = fixtures::settle(effects, submitInput(ui));
  EXPECT_EQ(ui.notice, "Download folder updated. Existing models stay where they are.");
  EXPECT_EQ(*library::ModelsDirectory(p.app), p.tmp / "downloads");
}

// A watch stays quiet while what it reads matches the record, answers once it does not, and
// ends without an answer once a newer snapshot is asked for or the dashboard ends.
TEST(DashboardTasks, WatchesAnswerOnlyForChanges) {
  Published p;
  Context ctx;
  tui::SystemEffects effects(p.app, ctx);
  // The record takes in the first readings before a watch starts. Otherwise the watch would find a
  // difference at once and could not be shown to stay quiet.
  Ui ui =
      fixtures::settle(effects, Step{fixtures::startingRecord(p.app.Home), Init(fixtures::startingRecord(p.app.Home))});
  auto watching = [&](Ui& record) {
    Cmd cmd = watch(record);
    // The effect is copied into the thread because the command ends with this function. The
    // effects object is shared by reference, and it outlives the threads since the futures are
    // declared after it and wait for them when destroyed.
    return std::async(std::launch::async, [&effects, effect = cmd.effect] { return effects.run(effect); });
  };
  using namespace std::chrono_literals;

  auto changed = watching(ui);
  EXPECT_EQ(changed.wait_for(1500ms), std::future_status::timeout) << "nothing changed";
  std::string folder = testing::writeModelFolder(p.tmp / "added");
  ASSERT_TRUE(library::AddModel(p.app, folder, "added"));
  ASSERT_EQ(changed.wait_for(5s), std::future_status::ready);
  auto answer = changed.get();
  ASSERT_TRUE(answer);
  ui = Update(ui, *answer).ui;
  ASSERT_EQ(ui.models.size(), 1u);
  EXPECT_EQ(ui.models[0].Name, "added");

  auto superseded = watching(ui);
  auto refresh = nextSnapshot(ui);
  // Running a newer snapshot is what ends the watch; the watch then gives no message, so an old
  // reading cannot follow the new one.
  EXPECT_TRUE(effects.run(refresh.effect));
  ASSERT_EQ(superseded.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(superseded.get());

  auto ending = watching(ui);
  // Comes last, since this context is the one the effects run under and nothing useful can run
  // after it is cancelled.
  ctx.cancel();
  ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ending.get());
}

// --- Popups ---------------------------------------------------------------------------------

TEST(DashboardPopup, BoxSizeAndPlacement) {
  // The box is 68 cells wide, or the terminal's width less 8 where that is smaller: 60 gives 52.
  // It is centred, so the left edge is half of what remains, such as (200 - 68) / 2 = 66.
  for (auto [w, D, bx] : {std::tuple{80, 68, 6}, {60, 52, 4}, {200, 68, 66}}) {
    Ui ui = fixture();
    ui.width = w;
    ui.height = 30;
    ui.openPopup(Popup::Doctor);
    PopupBox box = popupBox(ui);
    EXPECT_EQ(box.width, D);
    // The border and one cell of padding on each side take 4 cells. Each line fills the rest
    // exactly, or the right border would not be straight.
    for (const auto& line : box.lines) EXPECT_EQ(line.width(), D - 4);
    ViewRecord v = View(ui);
    ASSERT_EQ(v.frame.lines.size(), 30u);
    int bh = static_cast<int>(box.lines.size()) + 2;
    int by = (30 - bh) / 2;
    std::string top = v.frame.lines[static_cast<std::size_t>(by)].plain();
    EXPECT_EQ(cellSlice(top, bx, bx + 1), "╭") << w;
    EXPECT_EQ(cellSlice(top, bx + D - 1, bx + D), "╮") << w;
    for (const auto& line : v.frame.lines) EXPECT_EQ(line.width(), w);
    // The dashboard behind is dimmed.
    EXPECT_EQ(v.frame.lines[1].runs[0].style, (Style{kDimmed}));
  }
}

// The log viewer: as large as the terminal, long lines wrapped, following the end until
// scrolled, and a log cut short while scrolled keeps the view inside it.
TEST(DashboardLogView, ScrollsWrapsAndFollows) {
  // The log has 201 lines but 202 rows, since its last line needs two. The colour codes are taken
  // out of that line and its tab becomes four spaces.
  std::string log;
  for (int i = 1; i <= 200; ++i) log += "line " + std::to_string(i) + "\n";
  log += "\x1b[31mred\x1b[0m\t" + std::string(150, 'w') + "\n";
  Ui ui = fixture();
  ui.logText = log;
  ui = performMenu(ui, Act::Logs).ui;
  ASSERT_EQ(ui.popup, Popup::Logs);
  auto rows = [&](const Ui& u) { return View(u).frame.lines; };
  auto lines = rows(ui);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0].plain().substr(0, 34), "  Server logs  following new lines");
  // The last log line, 157 cells, wraps into 86 + 71 cells at the bottom of 26 rows.
  EXPECT_EQ(lines[25].plain(), "  red    " + std::string(79, 'w') + "  ");
  EXPECT_EQ(std::string(trimSpace(lines[26].plain())), std::string(71, 'w'));
  EXPECT_EQ(std::string(trimSpace(lines[24].plain())), "line 200");

  // The title counts wrapped rows. While following, the 26 visible rows start at 177; a page up
  // takes off 26, which gives 151 to 176 of 202.
  ui = Update(ui, KeyMsg{"pgup"}).ui;
  EXPECT_FALSE(ui.logFollow);
  EXPECT_TRUE(rows(ui)[0].plain().starts_with("  Server logs  lines 151–176 of 202")) << rows(ui)[0].plain();
  ui.logText += "line 201\n";  // a new line while scrolled: the view stays
  EXPECT_EQ(std::string(trimSpace(rows(ui)[1].plain())), "line 151");
  ui = Update(ui, KeyMsg{"g", "g"}).ui;
  EXPECT_EQ(std::string(trimSpace(rows(ui)[1].plain())), "line 1");
  ui.logText = "restarted\n";  // replaced by a shorter log
  EXPECT_EQ(std::string(trimSpace(rows(ui)[1].plain())), "restarted");
  ui.logText = log;
  ui = Update(ui, KeyMsg{"end"}).ui;
  EXPECT_TRUE(ui.logFollow);
  // The wheel goes through the view's mouse handler first, which turns it into a message. One turn
  // up is enough to stop following.
  auto wheel = View(ui).onMouse(MouseEvent{10, 10, MouseButton::WheelUp, MouseAction::Press});
  ASSERT_TRUE(wheel);
  ui = Update(ui, *wheel).ui;
  EXPECT_FALSE(ui.logFollow);
  ui = Update(ui, KeyMsg{"enter"}).ui;
  EXPECT_EQ(ui.popup, Popup::None) << "Enter is Close";
}

TEST(DashboardPopup, LongMenusScrollWithTheHighlight) {
  Ui ui = fixture();
  ui.height = 24;
  ui.models.clear();
  for (int i = 0; i < 18; ++i) ui.models.push_back({"m" + std::to_string(i), "/m", "qwen3"});
  ui.openPopup(Popup::ServerSelect);  // 20 options, 4 lines above them
  PopupBox box = popupBox(ui);
  int selects = 0;
  // Each comparison adds 1 when true, so this counts the options that are drawn and can be
  // clicked: 14 of the 20.
  for (const auto& t : box.targets) selects += t.action.action.act == Act::PopupSelect;
  EXPECT_EQ(selects, 14);
  EXPECT_TRUE(box.lines[18].plain().starts_with("1–14 of 20 · Scroll for more"));
  // The window moves just far enough to show the highlight. With 14 rows and option 17 at the
  // bottom it starts at 17 - 13 = 4, which the hint counts from 1 as "5–18".
  ui.popupSelected = 17;
  box = popupBox(ui);
  EXPECT_EQ(box.targets.front().action.action.index, 4);
  EXPECT_EQ(box.targets.back().action.action.index, 17);
  EXPECT_TRUE(box.lines[17].plain().starts_with("› m17"));
  EXPECT_TRUE(box.lines[18].plain().starts_with("5–18 of 20 · Scroll for more"));
  // Four options now fit, and the hint must go although the highlight still points at row 17,
  // beyond the end.
  ui.models.resize(2);
  box = popupBox(ui);
  for (const auto& line : box.lines) EXPECT_EQ(line.plain().find("Scroll for more"), std::string::npos);
}

TEST(DashboardPopup, TheInputField) {
  Ui ui = fixture();
  ui.width = 80;
  openInput(ui, InputMode::Add);
  insertText(ui, "/Volumes/models");
  PopupBox box = popupBox(ui);
  auto field = std::find_if(box.targets.begin(), box.targets.end(),
                            [](const auto& t) { return t.action.action.act == Act::InputFocus; });
  ASSERT_NE(field, box.targets.end());
  // A target's row counts the top border and the box's lines do not, hence the minus 1 here and in
  // the lines below.
  const Styled& line = box.lines[static_cast<std::size_t>(field->y - 1)];
  EXPECT_TRUE(line.plain().starts_with("> /Volumes/models▏"));
  EXPECT_EQ(line.runs[0].style, selectedStyle);
  // With the focus on the first button the field loses its cursor mark and its highlight, and the
  // button gets the "›".
  ui.inputFocus = 1;
  PopupBox onButton = popupBox(ui);
  const Styled& muted = onButton.lines[static_cast<std::size_t>(field->y - 1)];
  EXPECT_TRUE(muted.plain().starts_with("> /Volumes/models "));
  EXPECT_EQ(muted.runs[0].style, mutedStyle);
  EXPECT_TRUE(onButton.lines[static_cast<std::size_t>(field->y + 2)].plain().starts_with("› Add model"));

  // A long text keeps the cursor in view: its start is cut behind "…".
  Ui longer = fixture();
  longer.width = 80;
  openInput(longer, InputMode::Add);
  insertText(longer, std::string(100, 'a') + "END");
  std::string shown = popupBox(longer).lines[static_cast<std::size_t>(field->y - 1)].plain();
  EXPECT_TRUE(shown.starts_with("> …aaa")) << shown;
  EXPECT_NE(shown.find("END▏"), std::string::npos) << shown;
  // Measures up to the end of the cursor mark, which is three bytes long in UTF-8. The limit is
  // the two cells of "> " and the 60 left for the text in a box of 68.
  EXPECT_LE(cellWidth(shown.substr(0, shown.find("▏") + 3)), 2u + 68 - 8);

  // While a task runs the add input's buttons cannot be clicked; the search input's can.
  ui.busy = true;
  for (const auto& t : popupBox(ui).targets) {
    if (t.action.action.act != Act::InputFocus) {
      EXPECT_TRUE(t.disabled) << actionName(t.action.action.act);
    }
  }
  // The record is still busy here, so what frees the buttons is the kind of input and nothing
  // else.
  openInput(ui, InputMode::Search);
  for (const auto& t : popupBox(ui).targets) EXPECT_FALSE(t.disabled) << actionName(t.action.action.act);
}

TEST(DashboardPopup, ClicksCountOnlyInsideTheBoxTargets) {
  Ui ui = fixture();
  ui.width = 80;
  ui.height = 30;
  ui.openPopup(Popup::Family);
  PopupBox box = popupBox(ui);
  int bh = static_cast<int>(box.lines.size()) + 2;
  // The same centring the view does, worked out again so that clicks can be given in screen
  // positions while the targets count from the box.
  int bx = (80 - box.width) / 2, by = (30 - bh) / 2;
  const HitTarget& first = box.targets.front();
  ViewRecord v = View(ui);
  ASSERT_TRUE(v.onMouse);
  auto at = [&](int x, int y) { return v.onMouse({x, y, MouseButton::Left, MouseAction::Press}); };
  // The first column inside the border and its padding. One column to the left is padding and must
  // not hit.
  auto hit = at(bx + 2, by + first.y);
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::get<UiActionMsg>(*hit), (UiActionMsg{{Act::PopupSelect, 0}, ""}));
  EXPECT_TRUE(at(bx + box.width - 2, by + first.y));
  EXPECT_FALSE(at(bx + 1, by + first.y));
  EXPECT_FALSE(at(bx + box.width - 1, by + first.y));
  EXPECT_FALSE(at(bx + 5, by + 1));  // the title
  EXPECT_FALSE(at(2, 2));            // the dimmed tab bar
  // The wheel works with the pointer anywhere, even outside the box, and moves the highlight by
  // one. An input popup has no rows to move through, so there it gives no message.
  auto wheel = v.onMouse({0, 0, MouseButton::WheelDown, MouseAction::Press});
  EXPECT_EQ(std::get<UiActionMsg>(*wheel), (UiActionMsg{{Act::PopupMove, 1}, ""}));
  openInput(ui, InputMode::Search);
  EXPECT_FALSE(View(ui).onMouse({0, 0, MouseButton::WheelDown, MouseAction::Press}));
}

TEST(DashboardPopup, DetailsOfModelsAndTheMachine) {
  Ui ui = fixture();
  // Points the popup at the Library's selection. That model has no catalog entry, so its details
  // come from the installed record alone.
  ui.catalogFocus = false;
  ui.selected = 0;  // "mine", not in the catalog
  ui.openPopup(Popup::Model);
  PopupBox box = popupBox(ui);
  EXPECT_EQ(box.lines[0].plain().substr(0, 4), "mine");
  EXPECT_TRUE(box.lines[2].plain().starts_with("  ·  Local weights"));
  EXPECT_TRUE(box.lines[3].plain().starts_with("Installed · ready to serve"));
  EXPECT_EQ(box.lines[4].plain(), std::string(box.width - 4, ' '));

  ui.system.Chip = " Apple M2 Pro ";
  ui.system.OS = "darwin";
  ui.system.Version = "15.1";
  ui.system.Arch = "arm64";
  ui.system.MemoryBytes = 16ull << 30;
  ui.system.Issues = {"Metal is not available."};
  ui.openPopup(Popup::Doctor);
  std::vector<std::string> lines;
  for (const auto& l : popupBox(ui).lines) lines.push_back(std::string(trimSpace(l.plain())));
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
      (std::vector<std::string>{"Apple M2 Pro", "darwin 15.1 · arm64", "Memory  16 GiB", "Metal is not available."}));
  // In a preview the machine's issues are left out, though the record still holds one.
  ui.previewing = true;
  lines.clear();
  for (const auto& l : popupBox(ui).lines) lines.push_back(std::string(trimSpace(l.plain())));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Metal is not available."), 0);
}

}  // namespace
}  // namespace tarvinel::dashboard
