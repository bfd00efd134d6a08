// The dashboard in a real terminal (tmux) on a simulated Mac: it opens, shows the signed
// catalog, follows the server, resizes and quits with the terminal restored.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "core/json.h"
#include "release_fixtures.h"
#include "server.h"
#include "server_fixtures.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;
using testing::ServerHome;
using testing::TmuxTerminal;

class DashboardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
      GTEST_SKIP() << "tarvinel was built without the development release key";
    }
    Json entry = testing::modelEntry("kit:4bit", server.base(), {{"config.json", "{}"}});
    entry["title"] = "Kit Model";
    entry["family"] = "Kit";
    entry["description"] = "4BIT";
    Json manifest = testing::baseManifest();
    manifest["models"] = Json::array({entry});
    server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
    env = h.env;
    env["TARVINEL_API_URL"] = server.base();
  }

  // The terminal is back to normal: main screen, cursor shown, no mouse reporting.
  static void expectRestored(TmuxTerminal& t) {
    EXPECT_EQ(t.flag("alternate_on"), "0");
    EXPECT_EQ(t.flag("cursor_flag"), "1");
    EXPECT_EQ(t.flag("mouse_any_flag"), "0");
    EXPECT_EQ(t.flag("mouse_button_flag"), "0");
    EXPECT_EQ(t.flag("mouse_sgr_flag"), "0");
  }

  ServerHome h;
  releasekit::Server server;
  std::map<std::string, std::string> env;
};

TEST_F(DashboardE2E, ShowsTheSignedCatalogFollowsTheServerAndQuitsCleanly) {
  TmuxTerminal t({}, h.userHome, env);
  // The embedded catalog first or at once the signed one; either way the signed one wins.
  ASSERT_TRUE(t.waitForText("▸ Kit · 1 model · 1 format")) << t.screen();
  EXPECT_EQ(t.screen().find("Qwen3.5"), std::string::npos);
  EXPECT_EQ(t.flag("alternate_on"), "1");
  EXPECT_EQ(t.flag("cursor_flag"), "0");
  EXPECT_EQ(t.flag("mouse_button_flag"), "1");
  EXPECT_EQ(t.flag("mouse_sgr_flag"), "1");
  // Styled output: the title's bold light colour.
  EXPECT_NE(t.screen(true).find("TARVINEL"), std::string::npos);
  EXPECT_NE(t.screen(true).find("\x1b[1m"), std::string::npos);

  t.keys({"Right", "Right"});
  ASSERT_TRUE(t.waitForText("Server  Stopped")) << t.screen();
  auto start = h.run({"serve", "tiny", "--port", h.portText(), "--detach"});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(t.waitForText("Server  Running", 5s)) << t.screen();
  EXPECT_TRUE(t.waitForText("Server running · http://127.0.0.1:" + h.portText() + "/v1")) << t.screen();
  EXPECT_NE(t.screen().find("Uptime  "), std::string::npos);
  ASSERT_EQ(h.run({"stop"}).exitCode, 0);
  ASSERT_TRUE(t.waitForText("Server  Stopped", 3s)) << t.screen();

  std::vector<int> running = t.programProcesses();
  ASSERT_FALSE(running.empty());
  t.keys({"q"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  expectRestored(t);
  EXPECT_TRUE(TmuxTerminal::ended(running));
}

// "View logs" opens the log viewer: it shows the end, scrolls with the keys and the wheel,
// follows lines written while it is at the end, and Close returns to the page.
TEST_F(DashboardE2E, TheLogViewerScrollsAndFollows) {
  std::string log;
  for (int i = 1; i <= 300; ++i) log += "entry " + std::to_string(i) + "\n";
  testing::writeFile(h.home + "/server.log", log);
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.keys({"Right", "Right"});
  ASSERT_TRUE(t.waitForText("[ View logs ]")) << t.screen();
  ASSERT_TRUE(t.clickText("[ View logs ]"));
  ASSERT_TRUE(t.waitForText("following new lines")) << t.screen();
  EXPECT_NE(t.screen().find("entry 300"), std::string::npos);
  t.keys({"PageUp"});
  ASSERT_TRUE(t.waitForText("lines ")) << t.screen();
  EXPECT_EQ(t.screen().find("entry 300"), std::string::npos);
  t.keys({"Home"});
  ASSERT_TRUE(t.waitForText("entry 1\n")) << t.screen();
  t.keys({"End"});
  ASSERT_TRUE(t.waitForText("following new lines")) << t.screen();
  testing::writeFile(h.home + "/server.log", log + "entry 301\n");
  ASSERT_TRUE(t.waitForText("entry 301", 5s)) << t.screen();
  t.raw("\x1b[<64;10;10M");  // the wheel, up
  ASSERT_TRUE(t.waitForText("lines ")) << t.screen();
  t.keys({"Enter"});  // Close
  ASSERT_TRUE(t.waitForText("[ View logs ]")) << t.screen();
  t.keys({"q"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
}

TEST_F(DashboardE2E, AskForMoreRoomBelowTheMinimumAndRedrawsWhenGrown) {
  TmuxTerminal t({}, h.userHome, env, 90, 30);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.resize(50, 20);
  // The request wraps between words to the terminal's width, so none of it is cut off.
  ASSERT_TRUE(t.waitForText("Resize this terminal to at least 60 columns × 24\nrows.\n")) << t.screen();
  EXPECT_EQ(t.screen().find("Discover models"), std::string::npos);
  // Nothing is clickable there, so the mouse is left to the terminal until the frame returns.
  EXPECT_TRUE(testing::eventually(
      [&] { return t.flag("mouse_any_flag") + t.flag("mouse_button_flag") + t.flag("mouse_standard_flag") == "000"; }));
  t.resize(20, 5);
  ASSERT_TRUE(t.waitForText("Tarvinel")) << t.screen();
  t.resize(120, 40);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  EXPECT_TRUE(testing::eventually([&] { return t.flag("mouse_button_flag") == "1"; }));
  // The frame fills the new width: the status chip ends two cells before the edge.
  EXPECT_TRUE(t.waitFor([](const std::string& s) {
    std::istringstream lines(s);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    return line.find("Stopped") == 120 - 2 - 7;
  })) << t.screen();
  t.keys({"Escape"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  expectRestored(t);
}

// The models page with the release service down says the built-in catalog is shown, Refresh says
// whether it worked, a notice that is not an error goes by itself, a filter menu opens on the
// choice in force, and search matches words ("8b" is a size, not every 8BIT format).
TEST_F(DashboardE2E, TheServiceDownIsSaidRefreshSaysWhetherItWorkedAndSearchMatchesWords) {
  auto entry = [&](const std::string& name, const std::string& title, const std::string& format) {
    Json e = testing::modelEntry(name, server.base(), {{"config.json", "{}"}});
    e["title"] = title;
    e["family"] = "Kit";
    e["description"] = format;
    return e;
  };
  Json manifest = testing::baseManifest();
  manifest["models"] = Json::array({entry("kit:4bit", "Kit Model", "4BIT"), entry("kit:8bit", "Kit Model", "8BIT"),
                                    entry("kit-8b:4bit", "Kit 8B", "4BIT")});
  server.set("/v1/releases/stable", "", releasekit::Fault{.status = 503});

  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Built-in catalog shown: service could not be reached")) << t.screen();
  ASSERT_TRUE(t.clickText("[ Refresh ]")) << t.screen();
  ASSERT_TRUE(t.waitForText("Refresh failed: the release service could not be reached. Built-in catalog shown."))
      << t.screen();

  server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
  auto asked = std::chrono::steady_clock::now();  // before the notice is set, so its 8 s come after
  t.keys({"Enter"});                              // the click left the focus on Refresh
  ASSERT_TRUE(t.waitForText("Catalog refreshed from the release service.")) << t.screen();
  EXPECT_NE(t.screen().find("▸ Kit · 2 models · 3 formats"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("Built-in catalog shown"), std::string::npos) << t.screen();
  ASSERT_TRUE(t.waitFor([](const std::string& s) { return s.find("Catalog refreshed") == std::string::npos; }, 15s))
      << "a notice that is not an error goes by itself: " << t.screen();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 7900ms) << "but not at once";

  // A filter menu opens on the choice in force.
  ASSERT_TRUE(t.clickText("[ All formats ]"));
  ASSERT_TRUE(t.waitForText("Filter by format")) << t.screen();
  t.keys({"Down", "Down", "Enter"});  // All formats, 4BIT, 8BIT
  ASSERT_TRUE(t.waitForText("[ 8BIT ]")) << t.screen();
  ASSERT_TRUE(t.clickText("[ 8BIT ]"));
  ASSERT_TRUE(t.waitForText("› 8BIT")) << t.screen();
  t.keys({"End", "Enter"});  // Cancel
  ASSERT_TRUE(t.waitFor([](const std::string& s) { return s.find("Filter by format") == std::string::npos; }))
      << t.screen();
  ASSERT_TRUE(t.clickText("[ Reset ]"));
  ASSERT_TRUE(t.waitForText("[ All formats ]")) << t.screen();

  t.keys({"/"});
  ASSERT_TRUE(t.waitForText("Search models")) << t.screen();
  t.keys({"-l", "8b"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Search: 8b")) << t.screen();
  EXPECT_NE(t.screen().find("Kit 8B"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("Kit Model"), std::string::npos) << "8b is not 8BIT: " << t.screen();
  t.keys({"Escape"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
}

// Update asks first and says what it would replace; when the release is what already runs, it
// says so and replaces nothing.
TEST_F(DashboardE2E, UpdateSaysWhatItReplacesOrThatAllIsUpToDate) {
  std::string version = h.run({"--version"}).out;
  version = version.substr(version.rfind(' ') + 1);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  std::string config = h.home + "/config.json";
  {
    TmuxTerminal t({}, h.userHome, env);
    ASSERT_TRUE(t.waitForText("▸ Kit")) << t.screen();
    t.keys({"Left"});
    ASSERT_TRUE(t.waitForText("[ Update Tarvinel ]")) << t.screen();
    ASSERT_TRUE(t.clickText("[ Update Tarvinel ]"));
    ASSERT_TRUE(t.waitForText("Update Tarvinel?")) << t.screen();
    EXPECT_NE(t.screen().find("Runtime   v1 → 1a2b3c4"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("Tarvinel  " + version + " → 1a2b3c4 (replaces this program)"), std::string::npos)
        << t.screen();
    t.keys({"Down", "Enter"});  // Cancel
    ASSERT_TRUE(t.waitFor([](const std::string& s) { return s.find("Update Tarvinel?") == std::string::npos; }))
        << t.screen();
    EXPECT_EQ((*parseJSON(testing::readFile(config)))["runtime"], "v1");
    t.keys({"Escape"});
    ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  }

  Json manifest = testing::baseManifest();
  manifest["version"] = version;
  server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
  Json settings = *parseJSON(testing::readFile(config));
  settings["runtime"] = version;
  testing::writeFile(config, encodeJSON(settings, true));
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models  0 families")) << t.screen();
  t.keys({"Left"});
  ASSERT_TRUE(t.waitForText("[ Update Tarvinel ]")) << t.screen();
  ASSERT_TRUE(t.clickText("[ Update Tarvinel ]"));
  ASSERT_TRUE(t.waitForText("Tarvinel and its runtime are up to date (" + version + ").")) << t.screen();
  EXPECT_EQ(t.screen().find("Update Tarvinel?"), std::string::npos) << t.screen();
  t.keys({"Escape"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
}

TEST_F(DashboardE2E, KeepsRunningWhenTheHomeIsBrokenAndTheServiceIsDown) {
  env["TARVINEL_API_URL"] = "http://127.0.0.1:" + std::to_string(testing::freePort());
  testing::writeFile(h.home + "/config.json", "{\"models\": {");
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("read config: ")) << t.screen();
  // The embedded catalog stays browsable; the configuration is only read.
  EXPECT_NE(t.screen().find("Qwen3.5"), std::string::npos);
  EXPECT_EQ(testing::readFile(h.home + "/config.json"), "{\"models\": {");
  t.keys({"Right"});
  ASSERT_TRUE(t.waitForText("Your library  0 installed")) << t.screen();
  t.keys({"C-c"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  expectRestored(t);
}

TEST_F(DashboardE2E, ATerminateSignalRestoresTheTerminal) {
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  std::vector<int> running = t.programProcesses();
  ASSERT_FALSE(running.empty());
  ::kill(running.front(), SIGTERM);
  ASSERT_TRUE(t.waitForText("[exited 1]")) << t.screen();
  expectRestored(t);
  EXPECT_TRUE(TmuxTerminal::ended(running));
}

TEST(DashboardEntry, WithoutATerminalTheRootPrintsHelp) {
  testing::TempDir tmp;
  auto r = testing::runTarvinel({}, tmp.path(), {{"TARVINEL_HOME", tmp / "home"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.starts_with("Local model serving for Apple Silicon")) << r.out;
}

}  // namespace
}  // namespace tarvinel
