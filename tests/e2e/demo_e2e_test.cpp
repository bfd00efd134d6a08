// tarvinel demo in a real terminal: simulated downloads and server, the shared session file,
// and nothing touched outside it (no home, no request).
#include <gtest/gtest.h>

#include <filesystem>

#include "server.h"
#include "test_support.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TmuxTerminal;

struct DemoE2E : ::testing::Test {
  testing::TempDir tmp;
  releasekit::Server service;  // answers nothing the preview should ask for; records requests
  std::string previewHome = tmp / "preview";
  std::map<std::string, std::string> env = {
      {"TARVINEL_PREVIEW_HOME", previewHome},
      {"TARVINEL_HOME", tmp / "home"},
      {"TARVINEL_API_URL", service.base()},
      {"TARVINEL_HF_URL", service.base()},
  };

  static void quit(TmuxTerminal& t) {
    t.keys({"q"});
    ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
    EXPECT_EQ(t.flag("alternate_on"), "0");
  }
};

// A bracketed paste is text from its start to its end: an Esc inside it is dropped, not read as
// the key that quits.
TEST_F(DemoE2E, AnEscInsideAPasteIsNotAKey) {
  TmuxTerminal t({"demo"}, tmp.path(), env);
  ASSERT_TRUE(t.waitForText("You are in Library")) << t.screen();
  t.keys({"Left", "/"});
  ASSERT_TRUE(t.waitForText("Search models")) << t.screen();
  t.raw("\x1b[200~abc\x1b\x1b[201~");
  ASSERT_TRUE(t.waitForText("> abc")) << t.screen();
  t.raw("\x1b[200~xy\x1b[201~");
  ASSERT_TRUE(t.waitForText("> abcxy")) << t.screen();
  EXPECT_EQ(t.screen().find("[exited"), std::string::npos);
  t.keys({"Escape"});  // closes the search
  ASSERT_TRUE(t.waitFor([](const std::string& s) { return s.find("Search models") == std::string::npos; })) << t.screen();
  quit(t);
}

TEST_F(DemoE2E, ASimulatedDownloadLandsInTheLibraryAndNothingElseIsTouched) {
  TmuxTerminal t({"demo"}, tmp.path(), env);
  ASSERT_TRUE(t.waitForText("You are in Library")) << t.screen();
  EXPECT_NE(t.screen().find("UI preview · simulated actions"), std::string::npos);
  EXPECT_NE(t.screen().find("~/Models/qwen3-0.6b"), std::string::npos);
  t.keys({"Right", "Right"});
  ASSERT_TRUE(t.waitForText("Download folder  ~/Models")) << t.screen();
  EXPECT_NE(t.screen().find("Runtime  Preview"), std::string::npos);

  t.keys({"Right"});  // the models page, then the first family and its first model
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Qwen3 / Qwen3 0.6B")) << t.screen();
  t.keys({"Down"});
  ASSERT_TRUE(t.waitForText("Qwen3 / Qwen3 1.7B")) << t.screen();
  t.keys({"Enter", "Enter"});  // the model popup, "Download model"
  ASSERT_TRUE(t.waitForText("[ Pause download ] [ Library ]")) << t.screen();
  ASSERT_TRUE(t.waitForText("Download complete. Your model is ready in Library.", 10s)) << t.screen();
  t.keys({"Right"});
  ASSERT_TRUE(t.waitForText("Your library  2 installed")) << t.screen();
  EXPECT_NE(t.screen().find("Qwen3 1.7B"), std::string::npos);
  quit(t);

  EXPECT_TRUE(fs::exists(previewHome + "/session.json"));
  EXPECT_NE(testing::readFile(previewHome + "/session.json").find("qwen3:1.7b-4bit"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "home")) << "the application home is never created";
  EXPECT_TRUE(service.requests().empty()) << "the preview makes no request";
}

TEST_F(DemoE2E, TwoPreviewsShareTheirServer) {
  TmuxTerminal first({"demo"}, tmp.path(), env);
  TmuxTerminal second({"demo"}, tmp.path(), env);
  ASSERT_TRUE(first.waitForText("You are in Library")) << first.screen();
  ASSERT_TRUE(second.waitForText("You are in Library")) << second.screen();
  second.keys({"Right"});
  ASSERT_TRUE(second.waitForText("Server  Stopped")) << second.screen();

  first.keys({"Right", "Down", "Enter"});  // the server page; the focus on "Start server"
  ASSERT_TRUE(first.waitForText("Server started.", 3s)) << first.screen();
  ASSERT_TRUE(second.waitForText("Server  Running", 2500ms)) << second.screen();

  second.keys({"Down", "Enter"});  // "Stop server"
  ASSERT_TRUE(second.waitForText("Server stopped.")) << second.screen();
  ASSERT_TRUE(first.waitForText("Server  Stopped", 2500ms)) << first.screen();
  quit(first);
  quit(second);
}

TEST_F(DemoE2E, RunsWhereTheHomeAndSettingsAreUnusable) {
  env["TARVINEL_HOME"] = "/proc/tarvinel-cannot-be-created";
  env["TARVINEL_API_URL"] = "not a url";
  EXPECT_NE(testing::runTarvinel({"models"}, tmp.path(), env).exitCode, 0);
  TmuxTerminal t({"demo"}, tmp.path(), env);
  ASSERT_TRUE(t.waitForText("You are in Library")) << t.screen();
  quit(t);
}

TEST_F(DemoE2E, ACorruptSessionFileFailsBeforeTheScreenOpens) {
  fs::create_directories(previewHome);
  testing::writeFile(previewHome + "/session.json", "{\"models\": [");
  auto r = testing::runTarvinel({"demo"}, tmp.path(), env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("tarvinel: read preview session: ")) << r.err;
  EXPECT_EQ(testing::readFile(previewHome + "/session.json"), "{\"models\": [");

  TmuxTerminal t({"demo"}, tmp.path(), env);
  ASSERT_TRUE(t.waitForText("[exited 1]")) << t.screen();
  EXPECT_NE(t.screen().find("read preview session: "), std::string::npos);
  EXPECT_EQ(t.flag("alternate_on"), "0");
}

}  // namespace
}  // namespace tarvinel
