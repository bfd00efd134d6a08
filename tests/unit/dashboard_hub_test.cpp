// Hugging Face in the dashboard: the search, the checks of its results, and a pull through the
// dashboard's downloads, first over Update alone, then against a local hub.
#include <gtest/gtest.h>

#include <filesystem>

#include "dashboard/update_internal.h"
#include "dashboard_fixtures.h"
#include "hub/hub.h"
#include "library/registry.h"
#include "model_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::dashboard {
namespace {

namespace fs = std::filesystem;
using Check = HubResult::Check;

std::vector<std::string> labels(const std::vector<MenuOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.label);
  return out;
}

// The repository of the check the command asks for, or "" when it asks for none.
std::string checkAsked(const Cmd& cmd) {
  for (const auto& e : fixtures::effectsOf(cmd)) {
    if (const auto* c = std::get_if<effect::HubCheck>(&e)) return c->repository;
  }
  return "";
}

HubCheckedMsg checked(const Ui& ui, int index, bool supported, std::string reason = "") {
  HubResult r{ui.hub.results[static_cast<std::size_t>(index)].repository};
  r.check = Check::Done;
  r.supported = supported;
  r.reason = std::move(reason);
  r.bytes = 5ll << 30;
  r.release.Name = "org--m" + std::to_string(index);
  r.release.Repository = r.repository;
  r.release.Revision = std::string(40, 'a');
  return {ui.hub.searches, index, r};
}

TEST(DashboardHub, TheInputOpensFromTheModelsPageOnly) {
  Ui ui = fixtures::libraryRecord();
  ui.catalogQuery = "gemma";
  auto opened = Update(ui, KeyMsg{"h", "h"});
  EXPECT_EQ(opened.ui.mode, InputMode::Hub);
  EXPECT_EQ(opened.ui.input, "gemma") << "the catalog's search is the first guess";
  // While typing, h is a letter; on another page it does nothing.
  EXPECT_EQ(Update(opened.ui, KeyMsg{"h", "h"}).ui.input, "gemmah");
  ui.navigate(Page::Library);
  EXPECT_EQ(Update(ui, KeyMsg{"h", "h"}).ui.mode, InputMode::None);

  // A search may start while a task runs; an empty one is refused.
  opened.ui.busy = true;
  opened.ui.input = "  ";
  auto empty = Update(opened.ui, KeyMsg{"enter"});
  EXPECT_EQ(empty.ui.fieldError, "Enter a value to continue.");
  empty.ui.input = "qwen3 8b";
  auto search = Update(empty.ui, KeyMsg{"enter"});
  EXPECT_EQ(search.ui.popup, Popup::HubResults);
  auto effects = fixtures::effectsOf(search.cmd);
  ASSERT_EQ(effects.size(), 1u);
  const auto& asked = std::get<effect::HubSearch>(effects[0]);
  EXPECT_EQ(asked.query, "qwen3 8b");
  EXPECT_EQ(asked.search, search.ui.hub.searches);
  EXPECT_EQ(labels(menuOptions(search.ui)), std::vector<std::string>{"Close"}) << "no new search while one runs";
}

TEST(DashboardHub, ResultsAreCheckedOneAtATimeTheOpenOneFirst) {
  Ui ui = fixtures::libraryRecord();
  ui = Update(ui, KeyMsg{"h"}).ui;
  ui.input = "qwen3";
  ui = Update(ui, KeyMsg{"enter"}).ui;
  auto found = Update(ui, HubResultsMsg{ui.hub.searches, {{"org/a", 10, 1}, {"org/b", 5, 0}, {"org/c", 1, 0}}, {}});
  EXPECT_EQ(checkAsked(found.cmd), "org/a");
  ui = found.ui;

  // Opening c while a's check is out asks for nothing more; once a is answered, c goes next.
  auto opened = performMenu(ui, {Act::HubOpen, 2});
  EXPECT_EQ(opened.ui.popup, Popup::HubModel);
  EXPECT_EQ(checkAsked(opened.cmd), "");
  EXPECT_EQ(labels(menuOptions(opened.ui)), (std::vector<std::string>{"Back to results", "Close"}));
  ui = opened.ui;
  auto a = Update(ui, checked(ui, 0, true));
  EXPECT_EQ(checkAsked(a.cmd), "org/c");
  ui = a.ui;

  // An answer to an older search, or for another repository, changes nothing.
  HubCheckedMsg old = checked(ui, 2, true);
  old.search -= 1;
  EXPECT_EQ(Update(ui, old).ui.hub.results[2].check, Check::Checking);
  HubCheckedMsg other = checked(ui, 2, true);
  other.result.repository = "org/z";
  EXPECT_EQ(Update(ui, other).ui.hub.results[2].check, Check::Checking);

  // c cannot run: no download is offered. Closed, the popup asks for no further check.
  ui = Update(ui, checked(ui, 2, false, "it has no config.json")).ui;
  EXPECT_EQ(labels(menuOptions(ui)), (std::vector<std::string>{"Back to results", "Close"}));
  ui = performMenu(ui, Act::HubBack).ui;
  EXPECT_EQ(ui.popupSelected, 2);
  EXPECT_EQ(ui.hub.results[1].check, Check::Checking);
  ui = performMenu(ui, Act::Close).ui;
  HubCheckedMsg failed{ui.hub.searches, 1, {"org/b"}};
  failed.result.check = Check::Failed;
  failed.result.reason = "Hugging Face is unreachable";
  auto closed = Update(ui, failed);
  EXPECT_EQ(checkAsked(closed.cmd), "");
  // A failed check is offered again, and asked for again when chosen.
  ui = closed.ui;
  ui.hub.open = 1;
  ui.openPopup(Popup::HubModel);
  auto options = menuOptions(ui);
  EXPECT_EQ(labels(options), (std::vector<std::string>{"Check again", "Back to results", "Close"}));
  EXPECT_EQ(checkAsked(performMenu(ui, options[0].action).cmd), "org/b");
}

TEST(DashboardHub, AFailedSearchIsANoticeAndANewerSearchWins) {
  Ui ui = fixtures::libraryRecord();
  ui = Update(ui, KeyMsg{"h"}).ui;
  ui.input = "first";
  ui = Update(ui, KeyMsg{"enter"}).ui;
  int first = ui.hub.searches;
  ui = performMenu(ui, Act::Close).ui;
  ui = performMenu(ui, Act::HubSearch).ui;
  ui.input = "second";
  ui = Update(ui, KeyMsg{"enter"}).ui;
  // The first search's answer comes late: dropped.
  ui = Update(ui, HubResultsMsg{first, {{"org/late"}}, {}}).ui;
  EXPECT_TRUE(ui.hub.searching);
  EXPECT_TRUE(ui.hub.results.empty());

  auto failed = Update(ui, HubResultsMsg{ui.hub.searches, {}, coded("network", "Hugging Face is unreachable")});
  EXPECT_EQ(failed.ui.popup, Popup::None);
  EXPECT_TRUE(failed.ui.noticeError);
  EXPECT_EQ(failed.ui.notice, "Hugging Face search failed: Hugging Face is unreachable");
  EXPECT_FALSE(failed.ui.hub.searching);
  // The dashboard goes on: the page still takes keys.
  EXPECT_EQ(Update(failed.ui, KeyMsg{"right"}).ui.page, Page::Library);
}

// A local hub with one servable repository and one gated, as its search lists them.
struct LocalHub {
  testing::TempDir tmp;
  releasekit::Server server;
  App app;
  releasekit::HubRepository qwen;
  LocalHub() {
    app.Home = tmp / "home";
    app.UserHome = tmp / "user";
    app.HF = server.base();
    fs::create_directories(app.Home);
    fs::create_directories(app.UserHome);
    std::string dir = testing::writeModelFolder(tmp / "src/Qwen3-8B", {.shards = 2});
    qwen = releasekit::hubRepositoryFromFolder("Qwen/Qwen3-8B", dir);
    releasekit::publishHubRepository(server, qwen);
    auto gated = releasekit::hubRepositoryFromFolder("google/gated", dir);
    gated.gated = "\"auto\"";
    releasekit::publishHubRepository(server, gated);
    server.set("/api/models", R"([{"id":"Qwen/Qwen3-8B","downloads":1834211,"likes":912},)"
                              R"({"id":"google/gated","downloads":3,"likes":1}])");
  }
};

TEST(DashboardHub, SearchCheckPauseAndResumeAgainstALocalHub) {
  LocalHub h;
  tui::SystemEffects effects(h.app, Context());
  Ui ui = fixtures::startingRecord(h.app.Home);
  ui = Update(ui, KeyMsg{"h"}).ui;
  ui.input = "qwen3 8b";
  ui = fixtures::settle(effects, Update(ui, KeyMsg{"enter"}));
  ASSERT_EQ(ui.hub.results.size(), 2u);
  const HubResult& qwen = ui.hub.results[0];
  EXPECT_EQ(qwen.downloads, 1834211);
  ASSERT_EQ(qwen.check, Check::Done) << qwen.reason;
  EXPECT_TRUE(qwen.supported);
  EXPECT_EQ(qwen.release.Name, "qwen--qwen3-8b");
  EXPECT_EQ(qwen.release.Revision, h.qwen.commit);
  EXPECT_EQ(ui.hub.results[1].reason, "this model needs a Hugging Face login and license acceptance");
  for (const auto& r : h.server.requests())
    EXPECT_EQ(r.path.find("/tokenizer"), std::string::npos) << "no file before a pull";
  // The size hub inspect gives, which fetches the side files to checksum them.
  EXPECT_EQ(qwen.bytes, hub::HFInspect(Context(), h.app, "Qwen/Qwen3-8B")->first.Bytes);

  ui = performMenu(ui, {Act::HubOpen, 0}).ui;
  auto options = menuOptions(ui);
  ASSERT_EQ(options.front().label, "Download model");
  auto started = performMenu(ui, options.front().action);
  ASSERT_EQ(started.cmd.name, "task");
  const auto& pull = std::get<effect::Pull>(started.cmd.effect);
  EXPECT_EQ(pull.hub, "Qwen/Qwen3-8B@" + h.qwen.commit) << "the commit that was checked";
  EXPECT_EQ(started.ui.downloading->Name, "qwen--qwen3-8b");
  // Paused before it starts, then resumed from the footer: the catalog does not know it, the
  // session does.
  EXPECT_FALSE(effects.run(performMenu(started.ui, Act::Cancel).cmd.effect));
  ui = Update(started.ui, *effects.run(started.cmd.effect)).ui;
  EXPECT_EQ(ui.pausedDownload, "qwen--qwen3-8b");
  ASSERT_NE(ui.downloadEntry(ui.pausedDownload), nullptr);
  auto resumed = performMenu(ui, Act::Resume);
  ASSERT_EQ(resumed.cmd.name, "task");
  EXPECT_EQ(std::get<effect::Pull>(resumed.cmd.effect).hub, pull.hub);
  ui = fixtures::settle(effects, std::move(resumed));
  EXPECT_EQ(ui.notice, "Download complete. Your model is ready in Library.");
  auto models = library::Models(h.app);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "qwen--qwen3-8b");

  // Installed now: the result's popup opens it in the library instead.
  ui.hub.open = 0;
  ui.openPopup(Popup::HubModel);
  ASSERT_EQ(menuOptions(ui).front().label, "Open in Library");
  ui = performMenu(ui, Act::HubPull).ui;
  EXPECT_EQ(ui.page, Page::Library);
  EXPECT_EQ(ui.models[static_cast<std::size_t>(ui.selected)].Name, "qwen--qwen3-8b");
}

}  // namespace
}  // namespace tarvinel::dashboard
