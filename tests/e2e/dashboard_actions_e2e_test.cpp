// The whole job from the dashboard in a real terminal (tmux) on a simulated Mac: a download
// paused and resumed, the server started and stopped, the download folder changed, clicks, and
// the CLI seeing every effect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "model_fixtures.h"
#include "release_fixtures.h"
#include "server.h"
#include "server_fixtures.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;
using testing::ServerHome;
using testing::TmuxTerminal;

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testing::loopbackAddress(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The dashboard serves on 8011, the one port these tests share: held for a test's whole run, so
// that tests run side by side (ctest -j) take it in turn.
class DefaultPortTurn {
 public:
  DefaultPortTurn()
      : fd_(::open(("/tmp/tarvinel-tests-8011-" + std::to_string(::getuid()) + ".lock").c_str(),
                   O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DefaultPortTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefaultPortTurn(const DefaultPortTurn&) = delete;
  DefaultPortTurn& operator=(const DefaultPortTurn&) = delete;

 private:
  int fd_;
};

class DashboardActionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
      GTEST_SKIP() << "tarvinel was built without the development release key";
    }
    // A model of 4 MiB of weights, sent at 1 MiB/s so that there is time to pause it.
    std::string source = testing::writeModelFolder(h.tmp / "source", {.bytesPerShard = 4u << 20});
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : testing::listDir(source)) {
      files.emplace_back(name, testing::readFile(source + "/" + name));
      releasekit::Fault slow;
      if (name == "model.safetensors") slow.bytesPerSecond = 1 << 20;
      server.set("/files/" + name, files.back().second, slow);
    }
    Json entry = testing::modelEntry("kit:4bit", server.base(), files);
    entry["title"] = "Kit Model";
    entry["family"] = "Kit";
    entry["description"] = "4BIT";
    Json manifest = testing::baseManifest();
    manifest["models"] = Json::array({entry});
    server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
    env = h.env;
    env["TARVINEL_API_URL"] = server.base();
  }

  void quit(TmuxTerminal& t) {
    t.keys({"Escape"});
    ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
    EXPECT_EQ(t.flag("alternate_on"), "0");
    EXPECT_EQ(t.flag("cursor_flag"), "1");
    EXPECT_EQ(t.flag("mouse_button_flag"), "0");
  }

  // The footer's second line, where the download's and the notices' buttons are.
  static constexpr int kFooterButtons = 30 - 3;

  // Taken by a test that serves on 8011; given back only after h has stopped its server.
  std::optional<DefaultPortTurn> defaultPort;
  ServerHome h;
  releasekit::Server server;
  std::map<std::string, std::string> env;
};

TEST_F(DashboardActionsE2E, ADownloadIsPausedResumedAndLandsInTheLibrary) {
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("▸ Kit · 1 model · 1 format")) << t.screen();
  t.keys({"Enter"});  // opens the family, the cursor on its model
  ASSERT_TRUE(t.waitForText("Kit / Kit Model")) << t.screen();
  t.keys({"Enter"});  // the model popup
  ASSERT_TRUE(t.waitForText("› Download model")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("[ Pause download ] [ Library ]")) << t.screen();
  ASSERT_TRUE(t.waitFor([](const std::string& s) {
    // Past 0 %, with the rate and the time left before the model's name.
    return s.find("   0%") == std::string::npos && s.find("% ") != std::string::npos &&
           s.find(" left · Kit Model") != std::string::npos && s.find("iB/s  ") != std::string::npos;
  })) << t.screen();
  EXPECT_NE(t.screen().find("Downloading"), std::string::npos);

  t.click(4, kFooterButtons);  // "Pause download"
  ASSERT_TRUE(t.waitForText("Download paused. Choose Resume to continue.")) << t.screen();
  EXPECT_NE(t.screen().find("[ Resume download ] [ Dismiss ]"), std::string::npos);
  EXPECT_TRUE(testing::runTarvinel({"models", "--json"}, h.userHome, env).out.find("kit:4bit") == std::string::npos);

  t.click(4, kFooterButtons);  // "Resume download"
  ASSERT_TRUE(t.waitForText("Download complete. Your model is ready in Library.", 20s)) << t.screen();
  ASSERT_TRUE(t.waitForText("[ Open in Library ] [ Dismiss ]")) << t.screen();
  // The resumed transfer asked for the rest of the weights only.
  bool ranged = false;
  for (const auto& r : server.requests()) ranged |= r.path == "/files/model.safetensors" && !r.range.empty();
  EXPECT_TRUE(ranged);
  auto models = parseJSON(testing::runTarvinel({"models", "--json"}, h.userHome, env).out);
  ASSERT_TRUE(models);
  EXPECT_NE(models->dump().find("\"kit:4bit\""), std::string::npos);

  t.click(4, kFooterButtons);  // "Open in Library"
  ASSERT_TRUE(t.waitForText("You are in Library")) << t.screen();
  EXPECT_NE(t.screen().find("Kit Model"), std::string::npos);
  quit(t);
}

TEST_F(DashboardActionsE2E, QuittingDuringADownloadLeavesItResumable) {
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("▸ Kit · 1 model · 1 format")) << t.screen();
  t.keys({"Enter", "Enter", "Enter"});  // open the family, the model popup, "Download model"
  ASSERT_TRUE(t.waitForText("[ Pause download ] [ Library ]")) << t.screen();
  ASSERT_TRUE(t.waitFor([](const std::string& s) {
    return s.find("   0%") == std::string::npos && s.find("% ") != std::string::npos;
  })) << t.screen();
  std::vector<int> running = t.programProcesses();
  t.keys({"q"});
  ASSERT_TRUE(t.waitForText("[exited 0]", 5s)) << t.screen();
  EXPECT_TRUE(TmuxTerminal::ended(running));
  // The next dashboard finds the unfinished download and offers to resume it.
  {
    TmuxTerminal again({}, h.userHome, env);
    ASSERT_TRUE(again.waitForText("[ Resume download ]")) << again.screen();
    EXPECT_NE(again.screen().find(" GiB on disk · Kit Model"), std::string::npos) << again.screen();
    quit(again);
  }
  // The partial file stays, and the CLI finishes the transfer from where it stopped.
  server.clearRequests();
  auto pull = testing::runTarvinel({"pull", "kit:4bit"}, h.userHome, env);
  ASSERT_EQ(pull.exitCode, 0) << pull.err;
  bool ranged = false;
  for (const auto& r : server.requests()) ranged |= r.path == "/files/model.safetensors" && !r.range.empty();
  EXPECT_TRUE(ranged);
}

TEST_F(DashboardActionsE2E, TheServerStartsAndStopsFromTheServerPage) {
  defaultPort.emplace();
  if (!portFree(8011)) GTEST_SKIP() << "port 8011, where the dashboard serves, is taken";
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.tmux({"set-option", "-s", "set-clipboard", "on"});
  t.keys({"Right", "Right"});
  ASSERT_TRUE(t.waitForText("MODEL TO SERVE")) << t.screen();
  t.keys({"Down", "Enter"});  // the focus goes to "Start server" first
  ASSERT_TRUE(t.waitForText("Server started. It stays running when you close Tarvinel.", 20s)) << t.screen();
  ASSERT_TRUE(testing::eventually([&] {
    return h.run({"status"}).out.starts_with("Serving tiny at http://127.0.0.1:8011/v1");
  })) << h.run({"status"}).out;
  ASSERT_TRUE(t.waitForText("Server  Running")) << t.screen();

  t.keys({"Home", "Enter"});  // the endpoint: Enter copies it
  ASSERT_TRUE(t.waitForText("Endpoint sent to your terminal clipboard.")) << t.screen();
  EXPECT_TRUE(testing::eventually([&] { return t.tmux({"show-buffer"}, false) == "http://127.0.0.1:8011/v1"; }, 3s));

  t.keys({"Escape"});
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  // Closing the dashboard leaves the launch-agent server running; a new one stops it.
  EXPECT_TRUE(h.run({"status"}).out.starts_with("Serving tiny"));
  TmuxTerminal again({}, h.userHome, env);
  ASSERT_TRUE(again.waitForText("Discover models")) << again.screen();
  again.keys({"Right", "Right"});
  ASSERT_TRUE(again.waitForText("Server  Running")) << again.screen();
  again.keys({"Down", "Enter"});  // "Stop server", the first preference while running: it asks first
  ASSERT_TRUE(again.waitForText("Stop the server?")) << again.screen();
  EXPECT_NE(again.screen().find("tiny stops answering at"), std::string::npos) << again.screen();
  again.keys({"Up", "Enter"});  // the question opens on Cancel
  ASSERT_TRUE(again.waitForText("Server stopped.", 20s)) << again.screen();
  EXPECT_EQ(h.run({"status"}).out, "Stopped\n");
  // Started again from a shell: the notice that says it stopped goes as the page shows it running.
  auto served = h.run({"serve", "tiny", "--detach"});
  ASSERT_EQ(served.exitCode, 0) << served.err;
  ASSERT_TRUE(again.waitFor(
      [](const std::string& s) {
        return s.find("Server  Running") != std::string::npos && s.find("Server stopped.") == std::string::npos;
      },
      20s))
      << again.screen();
  quit(again);
}

// Another program on 8011: Start server says so at once and offers the next free port, whose
// endpoint the page then shows.
TEST_F(DashboardActionsE2E, APortHeldByAnotherProgramOffersTheNextFreeOne) {
  defaultPort.emplace();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testing::loopbackAddress(8011);
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(holder, 1) == 0;
  if (!held && portFree(8011)) GTEST_SKIP() << "could not hold port 8011";
  int next = 8012;
  while (!portFree(next)) ++next;
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.keys({"Right", "Right"});
  ASSERT_TRUE(t.waitForText("MODEL TO SERVE")) << t.screen();
  t.keys({"Down", "Enter"});
  ASSERT_TRUE(t.waitForText("Port 8011 is in use by another program.", 20s)) << t.screen();
  ASSERT_TRUE(t.waitForText("Start on port " + std::to_string(next))) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Server started.", 20s)) << t.screen();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(next) + "/v1";
  EXPECT_TRUE(testing::eventually([&] { return h.run({"status"}).out.starts_with("Serving tiny at " + endpoint); }))
      << h.run({"status"}).out;
  ASSERT_TRUE(t.waitForText(endpoint)) << t.screen();
  ::close(holder);
  h.run({"stop"});
  quit(t);
}

// A pulled model with one flipped byte: Verify files names the file; Remove deletes the folder.
TEST_F(DashboardActionsE2E, VerifyFindsAFlippedByteAndRemoveDeletesThePulledFiles) {
  ASSERT_EQ(h.run({"pull", "kit:4bit"}, {{"TARVINEL_API_URL", server.base()}}).exitCode, 0);
  std::string folder = (*parseJSON(h.run({"models", "--json"}).out))[0]["path"].get<std::string>();
  std::string weights = folder + "/model.safetensors";
  std::string bytes = testing::readFile(weights);
  bytes[100] ^= 0x20;
  testing::writeFile(weights, bytes);

  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.keys({"Right"});
  ASSERT_TRUE(t.waitForText("Your library")) << t.screen();
  ASSERT_TRUE(t.waitForText(" GiB")) << "the row shows its size: " << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Verify files")) << t.screen();
  t.keys({"Down", "Enter"});
  ASSERT_TRUE(t.waitForText("model.safetensors: checksum mismatch", 20s)) << t.screen();
  EXPECT_NE(t.screen().find("1 of "), std::string::npos) << t.screen();
  t.keys({"Enter"});  // Close
  ASSERT_TRUE(t.waitFor([](const std::string& s) { return s.find("Verified kit:4bit") == std::string::npos; }))
      << t.screen();

  t.keys({"Enter", "Down", "Down", "Enter"});  // the model's popup, then Remove…
  ASSERT_TRUE(t.waitForText("Remove and delete files (frees ")) << t.screen();
  t.keys({"Down", "Enter"});
  ASSERT_TRUE(t.waitForText("Removed kit:4bit and deleted its files", 20s)) << t.screen();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ((*parseJSON(h.run({"models", "--json"}).out)).size(), 1u);
  quit(t);
}

TEST_F(DashboardActionsE2E, AHubSearchThatFailsThenOneThatFindsAModelToPull) {
  std::string source = testing::writeModelFolder(h.tmp / "hub-source");
  auto repo = releasekit::hubRepositoryFromFolder("Qwen/Qwen3-8B", source);
  releasekit::publishHubRepository(server, repo);
  server.set("/api/models", "", releasekit::Fault{.status = 500});
  env["TARVINEL_HF_URL"] = server.base();

  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("[ Hugging Face ]")) << t.screen();
  t.keys({"h"});
  ASSERT_TRUE(t.waitForText("Search Hugging Face")) << t.screen();
  t.keys({"-l", "qwen"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Hugging Face search failed: Hugging Face answered HTTP 500")) << t.screen();

  server.set("/api/models", R"([{"id":"Qwen/Qwen3-8B","downloads":1834211,"likes":912}])");
  t.keys({"h"});  // the last search's words come back
  ASSERT_TRUE(t.waitForText("> qwen")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Hugging Face: qwen")) << t.screen();
  ASSERT_TRUE(t.waitFor([](const std::string& s) {
    return s.find("Qwen/Qwen3-8B") != std::string::npos && s.find("1.8M    912   0.00 GiB") != std::string::npos;
  })) << "downloads, likes and the size once checked: "
      << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Tarvinel can run it (qwen3).")) << t.screen();
  EXPECT_NE(t.screen().find("Library name  qwen--qwen3-8b"), std::string::npos) << t.screen();
  t.keys({"Enter"});  // Download model
  ASSERT_TRUE(t.waitForText("Download complete. Your model is ready in Library.", 20s)) << t.screen();
  auto models = *parseJSON(testing::runTarvinel({"models", "--json"}, h.userHome, env).out);
  EXPECT_TRUE(std::any_of(models.begin(), models.end(), [](const Json& m) { return m["name"] == "qwen--qwen3-8b"; }));
  bool atCommit = false;
  for (const auto& r : server.requests())
    atCommit |= r.path == "/Qwen/Qwen3-8B/resolve/" + repo.commit + "/model.safetensors";
  EXPECT_TRUE(atCommit);
  quit(t);
}

TEST_F(DashboardActionsE2E, TheDownloadFolderRefusesAFileAndTakesAFolder) {
  std::string file = h.tmp / "a-file";
  testing::writeFile(file, "x");
  std::string folder = h.userHome + "/downloads";
  TmuxTerminal t({}, h.userHome, env);
  ASSERT_TRUE(t.waitForText("Discover models")) << t.screen();
  t.keys({"Left"});
  ASSERT_TRUE(t.waitForText("Download folder")) << t.screen();
  t.keys({"Down", "Down", "Down", "Enter"});  // Go to server, Choose model, Change folder
  ASSERT_TRUE(t.waitForText("Change download folder")) << t.screen();
  t.keys({"C-u"});
  t.keys({"-l", file});
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitFor([](const std::string& s) {
    return s.find("Change download folder") != std::string::npos && s.find("not a directory") != std::string::npos;
  })) << t.screen();
  EXPECT_NE(t.screen().find("> " + file), std::string::npos) << "the typed text comes back";

  // A relative path would depend on where the dashboard was started: refused, and ~/ is the home.
  t.keys({"C-u"});
  t.keys({"-l", "downloads"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Enter an absolute path (starting with /) or one starting with")) << t.screen();
  t.keys({"C-u"});
  t.keys({"-l", "~/downloads"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitForText("Download folder updated. Existing models stay where they are.")) << t.screen();
  ASSERT_TRUE(t.waitForText("Download folder  " + folder)) << t.screen();
  EXPECT_EQ(testing::runTarvinel({"models", "dir"}, h.userHome, env).out, folder + "\n");

  // A click on a tab switches the page; Esc from an open input quits.
  t.click(16, 2);  // [ Library ]
  ASSERT_TRUE(t.waitForText("You are in Library")) << t.screen();
  t.keys({"Left", "/"});
  ASSERT_TRUE(t.waitForText("Search models")) << t.screen();
  std::vector<int> running = t.programProcesses();
  quit(t);
  EXPECT_TRUE(TmuxTerminal::ended(running));
}

}  // namespace
}  // namespace tarvinel
