// tarvinel demo in a real terminal: simulated downloads and server, the shared session file,
// and nothing touched outside it (no home, no request).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "server.h"
#include "test_support.h"
#include "tmux_fixtures.h"

extern char** environ;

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
  ASSERT_TRUE(t.waitFor([](const std::string& s) { return s.find("Search models") == std::string::npos; }))
      << t.screen();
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

  second.keys({"Down", "Enter"});  // "Stop server", which asks first
  ASSERT_TRUE(second.waitForText("Stop the server?")) << second.screen();
  second.keys({"Up", "Enter"});  // the question opens on Cancel
  ASSERT_TRUE(second.waitForText("Server stopped.")) << second.screen();
  ASSERT_TRUE(first.waitForText("Server  Stopped", 2500ms)) << first.screen();
  quit(first);
  quit(second);
}

// The session file's work runs off the UI thread: while another process holds the session's
// lock, the save waits for it (and then says it could not save), and keys are drawn meanwhile.
TEST_F(DemoE2E, KeysAreDrawnWhileAnotherProcessHoldsTheSessionLock) {
  fs::create_directories(previewHome);
  TmuxTerminal t({"demo"}, tmp.path(), env);
  ASSERT_TRUE(t.waitForText("You are in Library")) << t.screen();
  t.keys({"Right"});
  ASSERT_TRUE(t.waitForText("Server  Stopped")) << t.screen();

  std::string held = tmp / "held";
  std::string script = "touch '" + held + "' && sleep 20";
  std::string lock = previewHome + "/session.json.lock";
  std::vector<char*> argv = {const_cast<char*>("flock"), lock.data(), const_cast<char*>("-c"), script.data(), nullptr};
  // In a process group of its own, so that the shell and its sleep end with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t holder = 0;
  int spawned = posix_spawnp(&holder, "flock", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  struct Release {
    pid_t pid;
    ~Release() {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } release{holder};
  auto stillHeld = [&] { return waitpid(holder, nullptr, WNOHANG) == 0; };
  for (int i = 0; i < 200 && !fs::exists(held); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(held)) << "the other process has the lock";

  auto pressed = std::chrono::steady_clock::now();
  t.keys({"Down", "Enter", "Left"});  // "Start server" saves the session; then back to the library
  ASSERT_TRUE(t.waitForText("You are in Library", 3s)) << t.screen();
  auto drawn = std::chrono::steady_clock::now() - pressed;
  EXPECT_TRUE(stillHeld());
  // A save inside the key's own handling would have waited for the lock (a second) first.
  EXPECT_LT(drawn, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(drawn).count() << " ms";
  ASSERT_TRUE(t.waitForText("Could not save preview session", 3s)) << t.screen();
  EXPECT_TRUE(stillHeld());
  quit(t);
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
