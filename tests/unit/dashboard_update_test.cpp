#include <gtest/gtest.h>

#include <filesystem>

#include "core/format.h"
#include "dashboard/catalog_view.h"
#include "dashboard/keys.h"
#include "dashboard/update_internal.h"
#include "dashboard/view.h"
#include "dashboard_fixtures.h"
#include "release_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using fixtures::cmdNames;

Ui startUi() { return fixtures::startingRecord(""); }

Model model(const std::string& name) { return {name, "/models/" + name, "qwen3"}; }

// Snapshots in the order they were taken.
SnapshotMsg snapshotOf(std::vector<std::string> names) {
  static int taken = 0;
  SnapshotMsg msg;
  msg.seq = ++taken;
  for (const auto& n : names) msg.models.push_back(model(n));
  return msg;
}

TEST(DashboardState, StartValues) {
  Ui ui = startUi();
  EXPECT_EQ(ui.width, 90);
  EXPECT_EQ(ui.height, 30);
  EXPECT_EQ(ui.page, Page::Models);
  EXPECT_TRUE(ui.catalogFocus);
  EXPECT_TRUE(ui.groupModels);
  EXPECT_TRUE(ui.groupFamilies);
  EXPECT_EQ(ui.catalog.size(), 218u);
  EXPECT_EQ(ui.listHeight(), 13);
  EXPECT_EQ(ui.serverEndpoint(), "http://127.0.0.1:8011/v1");
  ui.height = 10;
  EXPECT_EQ(ui.listHeight(), 2);
}

TEST(DashboardState, InitThenWatchesAndAClockOnlyWhileAServerRuns) {
  Ui ui = startUi();
  EXPECT_EQ(cmdNames(Init(ui)), (std::vector<std::string>{"snapshot", "system", "catalog-request"}));
  // The catalog request is posted to the loop, not run on a thread.
  Cmd request = Init(ui).batch.back();
  ASSERT_EQ(request.kind, Cmd::Kind::Post);
  EXPECT_TRUE(std::holds_alternative<CatalogRequestMsg>(*request.msg));

  // Init's snapshot arrives: the next is a watch of what the record now shows, and with no
  // server running nothing else wakes the dashboard.
  SnapshotMsg first = snapshotOf({"a"});
  first.seq = 0;
  first.libraryVersion = 4;
  first.time = WallClock::time_point(std::chrono::milliseconds(1'700'000'000'250));
  first.err = Error("read status: refused");
  auto step = Update(ui, first);
  ui.now = {};
  step = Update(ui, first);
  EXPECT_EQ(step.ui.now, first.time);
  // A library reading not measured yet is measured once, off the UI thread.
  ASSERT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"watch", "sizes"}));
  auto sizes = std::get<effect::Sizes>(step.cmd.batch[1].effect);
  EXPECT_EQ(sizes.version, 4u);
  EXPECT_TRUE(sizes.models.sameAs(step.ui.models)) << "the record's list, shared";
  auto measured = [](std::int64_t bytes) { return std::make_shared<const std::vector<std::int64_t>>(1, bytes); };
  const auto& a = step.ui.models[0];
  EXPECT_EQ(Update(step.ui, SizesMsg{4, sizes.models, measured(5 << 20)}).ui.measuredSize(a), 5 << 20);
  EXPECT_EQ(Update(step.ui, SizesMsg{3, sizes.models, measured(1)}).ui.measuredSize(a), -1)
      << "sizes of an older reading";
  // A newer reading shows what the last measurement found for the folders it still holds.
  Ui sized = Update(step.ui, SizesMsg{4, sizes.models, measured(5 << 20)}).ui;
  SnapshotMsg grown = snapshotOf({"a", "b"});
  grown.seq = sized.snapshotStarted;
  grown.libraryVersion = 5;
  sized = Update(sized, grown).ui;
  ASSERT_EQ(sized.models.size(), 2u);
  EXPECT_EQ(sized.measuredSize(sized.models[0]), 5 << 20);
  EXPECT_EQ(sized.measuredSize(sized.models[1]), -1);
  EXPECT_EQ(sized.measuredSize(Model{"a", "/elsewhere/a", "qwen3"}), -1) << "the same name in another folder";
  auto watch = std::get<effect::Snapshot>(step.cmd.batch[0].effect);
  EXPECT_TRUE(watch.watch);
  EXPECT_EQ(watch.seq, 1);
  EXPECT_EQ(watch.libraryVersion, 4u);
  EXPECT_EQ(watch.error, "read status: refused");
  EXPECT_EQ(watch.status, records::Status{});
  EXPECT_FALSE(Update(step.ui, TickMsg{first.time}).cmd);

  // With a server running its uptime is shown: a tick at each whole second of the clock.
  SnapshotMsg running = first;
  running.seq = 1;
  running.err.reset();
  running.status.Running = true;
  step = Update(step.ui, running);
  ASSERT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"watch", "clock"}));
  EXPECT_TRUE(std::get<effect::Snapshot>(step.cmd.batch[0].effect).status.Running);
  EXPECT_EQ(std::get<effect::Snapshot>(step.cmd.batch[0].effect).error, "");
  EXPECT_EQ(step.cmd.batch[1].after, std::chrono::milliseconds(750));
  auto ticked = Update(step.ui, TickMsg{first.time + std::chrono::milliseconds(760)});
  ASSERT_EQ(cmdNames(ticked.cmd), (std::vector<std::string>{"clock"}));
  EXPECT_EQ(ticked.cmd.after, std::chrono::milliseconds(990));
  EXPECT_EQ(ticked.ui.now, first.time + std::chrono::milliseconds(760));
}

TEST(DashboardState, SnapshotsKeepTheSelectionByName) {
  struct Case {
    std::vector<std::string> before;
    int selected;
    std::vector<std::string> after;
    int expected;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, 1, {"a", "ab", "b", "c"}, 2},  // one added before: follows "b"
      {{"a", "b", "c"}, 1, {"a", "c"}, 1},             // removed: the index stays, now on the next model
      {{"a", "b", "c"}, 2, {"a", "b"}, 1},             // removed at the end: the last model
      {{"a", "b"}, 1, {}, 0},                          // emptied
      {{}, 0, {"x", "y"}, 0},
  };
  for (const auto& c : cases) {
    Ui ui = startUi();
    ui = Update(ui, snapshotOf(c.before)).ui;
    ui.selected = c.selected;
    auto step = Update(ui, snapshotOf(c.after));
    EXPECT_EQ(step.ui.selected, c.expected) << c.selected;
    EXPECT_FALSE(step.cmd);
  }
  // However a snapshot lists them, the record keeps name order, and lookups by name find each.
  Ui ui = Update(startUi(), snapshotOf({"m", "b", "z", "a"})).ui;
  std::vector<std::string> names;
  for (const auto& m : ui.models) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "m", "z"}));
  for (const char* n : {"a", "b", "m", "z"}) EXPECT_TRUE(ui.installed(n)) << n;
  EXPECT_FALSE(ui.installed("c"));
  EXPECT_EQ(ui.addModel({"n", "/m/n", "qwen3"}), 3);
  EXPECT_EQ(ui.firstModelIndex("z"), 4);
}

// A snapshot that found the reading of the configuration the record holds carries no library;
// the record keeps its own, and the next snapshot names the reading it holds.
TEST(DashboardState, SnapshotsOfAnUnchangedLibraryCarryNoCopy) {
  SnapshotMsg first = snapshotOf({"a", "b"});
  first.libraryVersion = 7;
  Ui ui = Update(startUi(), first).ui;
  ui.selected = 1;
  EXPECT_EQ(ui.libraryVersion, 7u);
  auto asked = std::get<effect::Snapshot>(snapshot(ui).effect);
  EXPECT_EQ(asked.libraryVersion, 7u);

  SnapshotMsg same = snapshotOf({});
  same.libraryVersion = 7;
  same.libraryUnchanged = true;
  same.status.Running = true;
  ui = Update(ui, same).ui;
  EXPECT_EQ(ui.models.size(), 2u);
  EXPECT_EQ(ui.selected, 1);
  EXPECT_TRUE(ui.status.Running) << "the rest of the snapshot still applies";

  SnapshotMsg changed = snapshotOf({"b"});
  changed.libraryVersion = 8;
  ui = Update(ui, changed).ui;
  EXPECT_EQ(ui.models.size(), 1u);
  EXPECT_EQ(ui.libraryVersion, 8u);
}

// One snapshot chain at a time: only the answer to the newest asks for the next, and one that
// arrives after a newer one never overwrites it.
TEST(DashboardState, SnapshotsNeitherPileUpNorGoBackInTime) {
  Ui ui = startUi();  // Init's snapshot (0) is out
  auto seqOf = [](const Cmd& cmd) { return std::get<effect::Snapshot>(cmd.effect).seq; };
  EXPECT_EQ(seqOf(nextSnapshot(ui)), 1);  // a refresh after an action
  SnapshotMsg older = snapshotOf({"old"});
  older.seq = 0;
  auto step = Update(ui, older);
  EXPECT_FALSE(step.cmd) << "the refresh still out asks for the next";
  EXPECT_EQ(step.ui.models[0].Name, "old");
  SnapshotMsg newer = snapshotOf({"new"});
  newer.seq = 1;
  step = Update(step.ui, newer);
  EXPECT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"watch"}));
  EXPECT_EQ(seqOf(step.cmd), 2);
  ui = step.ui;

  EXPECT_EQ(seqOf(nextSnapshot(ui)), 3);
  SnapshotMsg late = snapshotOf({"late"});
  late.seq = 2;  // the watch, read after the refresh asked but arriving after it
  SnapshotMsg refresh = snapshotOf({"refresh"});
  refresh.seq = 3;
  step = Update(Update(ui, refresh).ui, late);
  ASSERT_EQ(step.ui.models.size(), 1u);
  EXPECT_EQ(step.ui.models[0].Name, "refresh");
  EXPECT_FALSE(step.cmd);
}

// What a snapshot reads besides the status and the library follows the record: a download
// that starts or ends, a log popup that opens or closes, asks again at once.
TEST(DashboardState, ASnapshotReadingTheWrongThingsIsAskedAgain) {
  Ui ui = startUi();
  ui.downloading = ui.catalog[0];  // as a download's start sets it
  auto step = Update(ui, KeyMsg{"down"});
  EXPECT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"snapshot"}));
  auto asked = std::get<effect::Snapshot>(step.cmd.effect);
  ASSERT_TRUE(asked.downloading);
  EXPECT_EQ(asked.downloading->Name, ui.downloading->Name);
  EXPECT_FALSE(asked.watch);
  EXPECT_EQ(step.ui.snapshotDownload, ui.downloading->Name);
  EXPECT_FALSE(Update(step.ui, KeyMsg{"up"}).cmd) << "asked once";

  ui = step.ui;
  ui.openPopup(Popup::Logs);
  step = Update(ui, KeyMsg{"down"});
  EXPECT_TRUE(std::get<effect::Snapshot>(step.cmd.effect).logTail);
  ui = step.ui;
  ui.popup = Popup::None;
  ui.downloading.reset();
  step = Update(ui, KeyMsg{"down"});
  ASSERT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"snapshot"}));
  EXPECT_FALSE(std::get<effect::Snapshot>(step.cmd.effect).logTail);
  EXPECT_FALSE(std::get<effect::Snapshot>(step.cmd.effect).downloading);
}

// A verify's progress is read by the snapshots while it runs and shown on the task line.
TEST(DashboardState, AVerifyShowsHowFarItHasCome) {
  Ui ui = startUi();
  ui = Update(ui, snapshotOf({"tiny"})).ui;
  ui.navigate(Page::Library);
  auto step = Update(ui, UiActionMsg{{Act::Verify}, ""});
  EXPECT_EQ(step.ui.operation, Operation::Verifying);
  bool asked = false;
  for (const auto& e : fixtures::effectsOf(step.cmd)) {
    if (const auto* s = std::get_if<effect::Snapshot>(&e)) asked |= s->verifying;
  }
  EXPECT_TRUE(asked) << "a verify that starts is read at once";
  ui = step.ui;

  SnapshotMsg measured = snapshotOf({"tiny"});
  measured.verifyDone = 3LL << 29;
  measured.verifyTotal = 2LL << 30;
  ui = Update(ui, measured).ui;
  EXPECT_NE(pageFrame(ui).text().find("Verifying files…  75%  1.50 / 2.00 GiB"), std::string::npos)
      << pageFrame(ui).text();
  auto next = std::get<effect::Snapshot>(watch(ui).effect);
  EXPECT_TRUE(next.verifying);
  EXPECT_EQ(next.verifyDone, 3LL << 29) << "the watch answers when it moves on";

  ui = Update(ui, VerifiedMsg{"tiny", 1, {}, "", {}}).ui;
  EXPECT_EQ(ui.operation, Operation::None);
  EXPECT_FALSE(std::get<effect::Snapshot>(watch(ui).effect).verifying);
}

TEST(DashboardState, SnapshotErrorsBecomeTheNoticeAndValuesStillApply) {
  Ui ui = startUi();
  ui = Update(ui, snapshotOf({"a"})).ui;
  SnapshotMsg failed = snapshotOf({});
  failed.err = Error("read config: unexpected end of input");
  failed.status.Running = true;
  ui = Update(ui, failed).ui;
  EXPECT_EQ(ui.notice, "read config: unexpected end of input");
  EXPECT_TRUE(ui.noticeError);
  EXPECT_TRUE(ui.models.empty());
  EXPECT_TRUE(ui.status.Running);
  // A later good snapshot leaves the notice for the next notice to replace.
  ui = Update(ui, snapshotOf({"a"})).ui;
  EXPECT_EQ(ui.notice, "read config: unexpected end of input");
  EXPECT_EQ(ui.models.size(), 1u);
}

// A notice that is not an error goes after 8 s or at the next key or click; an error stays; a
// notice about the server goes when the server is seen in the other state.
TEST(DashboardState, NoticesExpireAndNeverContradictTheServer) {
  Ui ui = startUi();
  ui.navigate(Page::Server);
  auto step = Update(ui, UiActionMsg{Act::CopyEndpoint, ""});
  ASSERT_EQ(step.ui.notice, "Endpoint sent to your terminal clipboard.");
  ASSERT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"clipboard", "notice"}));
  const Cmd& timer = step.cmd.batch[1];
  EXPECT_EQ(timer.after, std::chrono::seconds(8));
  ASSERT_TRUE(timer.msg);
  ui = step.ui;
  EXPECT_EQ(Update(ui, *timer.msg).ui.notice, "");
  EXPECT_EQ(Update(ui, NoticeExpiredMsg{ui.noticeSerial - 1}).ui.notice, ui.notice) << "an older notice's timer";
  EXPECT_EQ(Update(ui, KeyMsg{"down"}).ui.notice, "") << "the next key";
  EXPECT_EQ(Update(ui, UiActionMsg{Act::CopyEndpoint, ""}).ui.notice, ui.notice) << "a key that says it again";

  ui.navigate(Page::Library);
  setNotice(ui, "read config: unexpected end of input", true);
  step = Update(ui, KeyMsg{"down"});
  EXPECT_EQ(step.ui.notice, "read config: unexpected end of input");
  EXPECT_FALSE(step.cmd);
  EXPECT_EQ(Update(ui, NoticeExpiredMsg{ui.noticeSerial}).ui.notice, ui.notice);

  Ui starting = startUi();
  starting.busy = true;
  starting.operation = Operation::StartingServer;
  ui = Update(starting, ResultMsg{"Server started. It stays running when you close Tarvinel.", std::nullopt}).ui;
  SnapshotMsg running = snapshotOf({});
  running.status.Running = true;
  ui = Update(ui, running).ui;
  EXPECT_EQ(ui.notice, "Server started. It stays running when you close Tarvinel.");
  SnapshotMsg stopped = snapshotOf({});  // tarvinel stop, from a shell
  ui = Update(ui, stopped).ui;
  EXPECT_EQ(ui.notice, "");
}

TEST(DashboardState, DownloadProgressComesOnlyFromSnapshotsOfThatDownload) {
  Ui ui = startUi();
  ui.downloading = ui.catalog[0];
  ui.downloadBytes = 100;
  SnapshotMsg other = snapshotOf({});
  other.progressName = ui.catalog[1].Name;
  other.progressBytes = 999;
  EXPECT_EQ(Update(ui, other).ui.downloadBytes, 100);
  SnapshotMsg mine = other;
  mine.progressName = ui.catalog[0].Name;
  EXPECT_EQ(Update(ui, mine).ui.downloadBytes, 999);
  ui.downloading.reset();
  EXPECT_EQ(Update(ui, mine).ui.downloadBytes, 100);  // stale: the download has ended
}

// The footer's download line gives the rate and the time left as the CLI's progress line does;
// a paused download says how much is on disk.
TEST(DashboardState, DownloadRateTimeLeftAndWhatAPauseKept) {
  Ui ui = startUi();
  ui.downloading = ui.catalog[0];
  const std::int64_t total = ui.catalog[0].Bytes();
  auto at = WallClock::time_point(std::chrono::seconds(1'700'000'000));
  auto measured = [&](std::int64_t bytes, int second) {
    SnapshotMsg m = snapshotOf({});
    m.progressName = ui.downloading->Name;
    m.progressBytes = bytes;
    m.time = at + std::chrono::seconds(second);
    return m;
  };
  ui = Update(ui, measured(0, 0)).ui;
  ui = Update(ui, measured(4 << 20, 2)).ui;
  EXPECT_DOUBLE_EQ(ui.downloadRate, 2 << 20);
  std::string expected = rateAndTimeLeft(4 << 20, total, 2 << 20);
  EXPECT_TRUE(expected.starts_with("  2.0 MiB/s  ")) << expected;
  EXPECT_NE(pageFrame(ui).text().find(expected + " · " + ui.catalog[0].Label()), std::string::npos);

  ui.busy = true;
  ui.operation = Operation::Downloading;
  ui = Update(ui, ResultMsg{"", Error::canceled()}).ui;
  ui = Update(ui, NoticeExpiredMsg{ui.noticeSerial}).ui;
  EXPECT_NE(pageFrame(ui).text().find(strprintf("Paused · %.2f of %.2f GiB on disk · %s", 4.0 / 1024,
                                                static_cast<double>(total) / 1073741824.0, ui.catalog[0].Label())),
            std::string::npos)
      << pageFrame(ui).text();

  // An earlier run's unfinished download is offered once the catalog is shown.
  Ui fresh = startUi();
  auto loaded = Update(fresh, CatalogMsg{{}, Error("fetch release: connection refused")});
  EXPECT_EQ(cmdNames(loaded.cmd), (std::vector<std::string>{"find-partial"}));
  EXPECT_FALSE(Update(loaded.ui, CatalogMsg{{}, Error("again")}).cmd) << "looked once";
  fresh = Update(loaded.ui, PartialFoundMsg{ui.catalog[1].Name, 1 << 30}).ui;
  EXPECT_EQ(fresh.pausedDownload, ui.catalog[1].Name);
  EXPECT_NE(pageFrame(fresh).text().find("[ Resume download ]"), std::string::npos);
}

TEST(DashboardState, CatalogLoadsFailThenSucceed) {
  Ui ui = startUi();
  auto step = Update(ui, CatalogRequestMsg{});
  EXPECT_TRUE(step.ui.catalogLoading);
  EXPECT_EQ(cmdNames(step.cmd), (std::vector<std::string>{"catalog"}));
  EXPECT_FALSE(Update(step.ui, CatalogRequestMsg{}).cmd);  // already loading
  ui = step.ui;

  ui = Update(ui, CatalogMsg{{}, Error("fetch release: connection refused")}).ui;
  EXPECT_FALSE(ui.catalogLoading);
  EXPECT_TRUE(ui.catalogLoaded);
  EXPECT_EQ(ui.catalogError, "fetch release: connection refused");
  EXPECT_EQ(ui.catalog.size(), 218u);                 // the embedded catalog stays browsable
  EXPECT_FALSE(Update(ui, CatalogRequestMsg{}).cmd);  // no automatic retry

  ui.groupFamilies = false;
  ui.catalogSelected = 40;
  std::vector<records::ModelRelease> fewer(ui.catalog.begin(), ui.catalog.begin() + 10);
  ui = Update(ui, CatalogMsg{fewer, std::nullopt}).ui;
  EXPECT_TRUE(ui.catalogError.empty());
  EXPECT_EQ(ui.catalog.size(), 10u);
  EXPECT_EQ(ui.catalogSelected, static_cast<int>(visibleCatalog(ui).size()) - 1);

  ui = Update(ui, CatalogMsg{{}, std::nullopt}).ui;
  EXPECT_TRUE(ui.catalog.empty());
  EXPECT_EQ(ui.catalogSelected, 0);
}

TEST(DashboardState, WindowSizeAndSystemFacts) {
  Ui ui = startUi();
  ui = Update(ui, WindowSizeMsg{200, 60}).ui;
  EXPECT_EQ(ui.width, 200);
  EXPECT_EQ(ui.height, 60);
  records::System facts;
  facts.Chip = "Apple M3 Max";
  facts.MemoryBytes = 64ull << 30;
  auto step = Update(ui, SystemMsg{facts});
  EXPECT_EQ(step.ui.system.Chip, "Apple M3 Max");
  EXPECT_FALSE(step.cmd);
}

TEST(DashboardState, QuitKeysAndPageRing) {
  for (const char* key : {"q", "esc", "ctrl+c"}) {
    EXPECT_EQ(Update(startUi(), KeyMsg{key}).cmd.kind, Cmd::Kind::Quit) << key;
  }
  Ui ui = startUi();
  std::vector<Page> pages;
  for (int i = 0; i < 4; ++i) {
    ui = Update(ui, KeyMsg{"right"}).ui;
    pages.push_back(ui.page);
  }
  EXPECT_EQ(pages, (std::vector<Page>{Page::Library, Page::Server, Page::Settings, Page::Models}));
  ui = Update(ui, KeyMsg{"left"}).ui;
  EXPECT_EQ(ui.page, Page::Settings);
  EXPECT_FALSE(ui.catalogFocus);
}

// j k g G move in lists and menus as ↓ ↑ Home End; in a text input they are letters. ? opens
// the keys of the page.
TEST(DashboardState, ListKeysAndTheKeysPopup) {
  Ui ui = Update(startUi(), snapshotOf({"a", "b", "c", "d"})).ui;
  ui.navigate(Page::Library);
  const std::pair<const char*, int> moves[] = {{"j", 1}, {"j", 2}, {"k", 1}, {"G", 3}, {"g", 0}};
  for (auto [key, selected] : moves) {
    ui = Update(ui, KeyMsg{key, key}).ui;
    EXPECT_EQ(ui.selected, selected) << key;
  }
  ui = Update(ui, KeyMsg{"?", "?"}).ui;
  EXPECT_EQ(ui.popup, Popup::Keys);
  auto lines = View(ui).frame.text();
  EXPECT_NE(lines.find("Home End  g G   First or last row"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Search the catalog"), std::string::npos) << "the Library page has no search";
  ui = Update(Update(ui, KeyMsg{"G", "G"}).ui, KeyMsg{"enter"}).ui;
  EXPECT_EQ(ui.popup, Popup::None) << "Close, the menu's last option";

  ui.navigate(Page::Models);
  ui = Update(ui, KeyMsg{"/", "/"}).ui;
  ASSERT_EQ(ui.mode, InputMode::Search);
  for (const char* key : {"j", "k", "g", "G", "?", "q"}) ui = Update(ui, KeyMsg{key, key}).ui;
  EXPECT_EQ(ui.input, "jkgG?q");
}

TEST(DashboardInput, TerminalReportsGetTheirNames) {
  const std::tuple<bool, std::string, KeyModifiers, std::string> keys[] = {
      {true, "q", {}, "q"},
      {true, "Q", {true, false, false}, "Q"},
      {true, "c", {false, true, false}, "ctrl+c"},
      {true, "A", {true, true, false}, "ctrl+a"},
      {true, " ", {}, "space"},
      {true, "é", {}, "é"},
      {true, "x", {false, false, true}, "alt+x"},
      {false, "Tab", {true, false, false}, "shift+tab"},
      {false, "Tab", {}, "tab"},
      {false, "PageDown", {}, "pgdown"},
      {false, "ArrowUp", {}, "up"},
      {false, "Escape", {}, "esc"},
      {false, "Enter", {}, "enter"},
      {false, "F5", {}, "f5"},
  };
  for (const auto& [isChar, text, mods, name] : keys) {
    EXPECT_EQ(isChar ? charKeyName(text, mods) : namedKeyName(text, mods), name) << text;
  }
  const std::tuple<int, MouseAction, MouseButton, MouseAction> mice[] = {
      {0, MouseAction::Press, MouseButton::Left, MouseAction::Press},
      {2, MouseAction::Press, MouseButton::Right, MouseAction::Press},
      {64, MouseAction::Press, MouseButton::WheelUp, MouseAction::Press},
      {65, MouseAction::Press, MouseButton::WheelDown, MouseAction::Press},
      {32, MouseAction::Motion, MouseButton::Left, MouseAction::Motion},
      {3, MouseAction::Release, MouseButton::None, MouseAction::Release},
  };
  for (const auto& [raw, action, button, expected] : mice) {
    MouseEvent e = mouseEvent(7, 9, raw, action);
    EXPECT_EQ(e.button, button) << raw;
    EXPECT_EQ(e.action, expected) << raw;
    EXPECT_EQ(e.x, 7);
    EXPECT_EQ(e.y, 9);
  }
}

// The effects, carried out against a real home and a release service.
TEST(DashboardEffects, SnapshotReadsTheHomeAndReportsAnUnreadableConfiguration) {
  TempDir tmp;
  App app;
  app.Home = tmp / "home";
  fs::create_directories(app.Home);
  tui::SystemEffects effects(app, Context());
  Ui ui = startUi();
  auto msg = std::get<SnapshotMsg>(*effects.run(snapshot(ui).effect));
  EXPECT_FALSE(msg.err);
  EXPECT_FALSE(msg.status.Running);

  testing::writeFile(app.path("config.json"), "{\"models\": [");
  msg = std::get<SnapshotMsg>(*effects.run(snapshot(ui).effect));
  ASSERT_TRUE(msg.err);
  EXPECT_TRUE(msg.err->text().starts_with("read config: ")) << msg.err->text();
  EXPECT_TRUE(msg.models.empty());
}

TEST(DashboardEffects, CatalogLoadUsesTheSignedRelease) {
  TempDir tmp;
  releasekit::Server server;
  App app;
  app.Home = tmp / "home";
  app.API = server.base();
  app.PublicKey = testing::devPublicKey();
  Json manifest = testing::baseManifest();
  manifest["models"] = Json::array({testing::modelEntry("tiny:4bit", server.base(), {{"config.json", "{}"}})});
  server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
  tui::SystemEffects effects(app, Context());
  auto msg = std::get<CatalogMsg>(*effects.run(loadCatalog().effect));
  ASSERT_FALSE(msg.err) << msg.err->text();
  ASSERT_EQ(msg.models.size(), 1u);
  EXPECT_EQ(msg.models[0].Name, "tiny:4bit");

  server.set("/v1/releases/stable", "not an envelope");
  msg = std::get<CatalogMsg>(*effects.run(loadCatalog().effect));
  ASSERT_TRUE(msg.err);
  EXPECT_TRUE(msg.models.empty());
}

}  // namespace
}  // namespace tarvinel::dashboard
