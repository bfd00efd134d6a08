// update, pull and models catalog end to end on a simulated Mac against the release service.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "archive_fixtures.h"
#include "core/json.h"
#include "core/text.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "server.h"
#include "test_support.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fixture that gives each test its own temporary directory, release server and simulated Mac.
// SetUp publishes a first release, tests call publish again to change what the server offers, and
// run and runCopy start the program with the same env, so both see the same home directory and
// server.
class ReleaseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is prepared, and GoogleTest then leaves the test
    // body out, so no test meets an empty env.
    if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
      GTEST_SKIP() << "tarvinel was built without the development release key";
    }
    mac = testing::makeMac(tmp / "mac", {"--memory-gib", "16"});
    env = {{"TARVINEL_HOME", tmp / "home"}, {"TARVINEL_SIMULATED_MACOS", mac}, {"TARVINEL_API_URL", server.base()}};
    // A copy of the program, so that an update may replace it.
    fs::create_directories(tmp / "bin");
    fs::copy_file(TARVINEL_BINARY, tmp / "bin/tarvinel");
    // The archive is written once and read back by publish, so releases with different version
    // numbers carry identical runtime bytes.
    testing::writeRuntimeArchive(tmp / "runtime.tar.gz", testing::readFile(ENGINE_BINARY));
    publish("1.5.0", "#!/bin/sh\necho tarvinel version 1a2b3c4\n");
  }
  // Serves a release of that version whose CLI artifact is newBuild, and one small model.
  void publish(const std::string& version, const std::string& newBuild) {
    std::string runtime = testing::readFile(tmp / "runtime.tar.gz");
    server.set("/files/runtime.tar.gz", runtime);
    server.set("/files/tarvinel", newBuild);
    Json m = testing::baseManifest();
    m["version"] = version;
    // Digest and size are computed from the very strings handed to the server, so a download
    // matches its manifest entry whatever newBuild holds.
    m["runtime"] = Json{{"url", server.base() + "/files/runtime.tar.gz"},
                        {"sha256", platform::sha256Hex(runtime)},
                        {"size", runtime.size()}};
    m["cli"] = Json{{"url", server.base() + "/files/tarvinel"},
                    {"sha256", platform::sha256Hex(newBuild)},
                    {"size", newBuild.size()}};
    std::string source = testing::writeModelFolder(tmp / "source");
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* n : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"}) {
      files.emplace_back(n, testing::readFile(source + "/" + n));
      server.set(std::string("/files/") + n, files.back().second);
    }
    m["models"] = Json::array({testing::modelEntry("qwen3:0.6b", server.base(), files)});
    // The envelope comes last because it is made from the finished manifest; a change to m after
    // this point would not be served.
    server.set("/v1/releases/stable", testing::signedEnvelope(m));
  }
  testing::Run run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    // Entries in extra win over the fixture's, and working on a copy keeps an override from
    // leaking into later runs.
    auto all = env;
    for (auto& [k, v] : extra) all[k] = v;
    return testing::runTarvinel(args, tmp.path(), all);
  }
  // Runs the copy of the program.
  testing::Run runCopy(const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.path = tmp / "bin/tarvinel";
    spec.args = args;
    spec.captureStderr = true;
    spec.env = std::vector<std::string>{"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) spec.env->push_back(k + "=" + v);
    auto r = platform::runProcess(Context(), spec);
    // If the process cannot be started, the caller gets a default Run and the launch error is not
    // passed on.
    return r ? testing::Run{r->exitCode, r->out, r->err} : testing::Run{};
  }

  TempDir tmp;
  releasekit::Server server;
  std::string mac;
  std::map<std::string, std::string> env;
};

TEST_F(ReleaseE2E, UpdateInstallsTheRuntimeAndReplacesTheExecutable) {
  // Taken before the first update, as the baseline for every later check that the executable was
  // kept or moved aside.
  const std::string original = testing::readFile(tmp / "bin/tarvinel");
  auto runtimeOnly = runCopy({"update", "--runtime-only"});
  ASSERT_EQ(runtimeOnly.exitCode, 0) << runtimeOnly.err;
  EXPECT_EQ(runtimeOnly.out, "Update installed. Restart serving when you want to use the new runtime.\n");
  EXPECT_TRUE(fs::exists(tmp / "home/runtimes/1.5.0/bin/tarvinel-engine"));
  EXPECT_EQ((*parseJSON(run({"state"}).out))["runtime"], "1.5.0");
  // The release offers a CLI build too, so the absence of both side files shows that
  // --runtime-only left the executable alone.
  EXPECT_FALSE(fs::exists(tmp / "bin/tarvinel.next"));
  EXPECT_FALSE(fs::exists(tmp / "bin/tarvinel.previous"));

  // The same manifest again: nothing is downloaded.
  server.clearRequests();
  // The log was cleared just before, so the single request expected below is the manifest fetch of
  // this second update.
  ASSERT_EQ(runCopy({"update", "--runtime-only"}).exitCode, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/releases/stable");

  // A release of this very build leaves the executable alone.
  std::string version = run({"--version"}).out;
  // Skips the 17 characters of the prefix and keeps 7, so "tarvinel version 1a2b3c4" would give
  // "1a2b3c4". Publishing under that value makes the release version equal to the running build's
  // own.
  version = version.substr(std::string("tarvinel version ").size(), 7);
  publish(version, "#!/bin/sh\necho should not be installed\n");
  ASSERT_EQ(runCopy({"update"}).exitCode, 0);
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel"), original);
  EXPECT_FALSE(fs::exists(tmp / "bin/tarvinel.previous"));

  // A build that does not run (here the demo release's placeholder) never replaces the program.
  publish("1.5.9", "placeholder executable\n");
  // The digest and size of the placeholder are correct, so the refusal comes from trying to run
  // it, not from a failed download check.
  auto refused = runCopy({"update"});
  EXPECT_EQ(refused.exitCode, 1);
  // rfind with position 0 yields 0 only when the text is a prefix, which leaves the system's own
  // reason after the path open.
  EXPECT_EQ(
      refused.err.rfind("tarvinel: the downloaded tarvinel does not run: fork/exec " + tmp / "bin/tarvinel.next", 0),
      0u)
      << refused.err;
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel"), original);
  EXPECT_FALSE(fs::exists(tmp / "bin/tarvinel.next"));
  EXPECT_EQ(runCopy({"--version"}).exitCode, 0);

  // Another version replaces it and keeps the old build beside it.
  publish("1.6.0", "#!/bin/sh\necho tarvinel version 1a2b3c4\n");
  auto replaced = runCopy({"update"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel"), "#!/bin/sh\necho tarvinel version 1a2b3c4\n");
  EXPECT_EQ(testing::fileMode(tmp / "bin/tarvinel"), 0755u);
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel.previous"), original);
  // Asked through run, because the copy is now a shell script that only echoes a version line and
  // could not report state.
  EXPECT_EQ((*parseJSON(run({"state"}).out))["runtime"], "1.6.0");
}

TEST_F(ReleaseE2E, PullWithProgressLinesAndFlagChecks) {
  auto text = run({"pull", "qwen3:0.6b", "--progress", "text"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.err, "tarvinel: --progress must be json\n");
  auto negative = run({"pull", "qwen3:0.6b", "--limit-mbps", "-1"});
  EXPECT_EQ(negative.err, "tarvinel: --limit-mbps must be nonnegative\n");
  // The server is new for this test, so an empty log proves that both bad flags were rejected
  // before any network access.
  EXPECT_TRUE(server.requests().empty());

  auto pulled = run({"pull", "qwen3:0.6b", "--progress", "json"});
  ASSERT_EQ(pulled.exitCode, 0) << pulled.err;
  // Trimming drops the final newline, which could otherwise leave an empty last element that fails
  // the pattern below.
  auto lines = split(std::string(trimSpace(pulled.out)), '\n');
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(\{"done":\d+,"total":\d+\})"))) << l;
  auto last = *parseJSON(lines.back());
  EXPECT_EQ(last["done"], last["total"]);
  auto models = *parseJSON(run({"models", "--json"}).out);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["name"], "qwen3:0.6b");
  // The colon of the model name becomes a hyphen in the directory name: qwen3:0.6b is stored as
  // qwen3-0.6b.
  EXPECT_EQ(models[0]["path"], tmp / "home/models/qwen3-0.6b");

  // The model is already installed by the pull above, and pulling it again still succeeds with the
  // same message.
  auto plain = run({"pull", "qwen3:0.6b"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, "Downloading model; interrupted files will be resumed on retry.\n");
  EXPECT_EQ(plain.err, "");  // no progress display off a terminal

  auto missing = run({"pull", "qwen3:8b"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(missing.err,
            "{\"error\":{\"code\":\"not_in_catalog\",\"message\":\"model \\\"qwen3:8b\\\" is not in the signed "
            "catalog\"}}\n");
  // A near miss is offered the close names; a hub repository is pointed to hf pull.
  const std::pair<std::string, std::string> hints[] = {
      {"qwen3:0.6", "tarvinel: model \"qwen3:0.6\" is not in the signed catalog; did you mean qwen3:0.6b?\n"},
      {"QWEN3:0.6B", "tarvinel: model \"QWEN3:0.6B\" is not in the signed catalog; did you mean qwen3:0.6b?\n"},
      {"Qwen/Qwen3-0.6B",
       "tarvinel: model \"Qwen/Qwen3-0.6B\" is not in the signed catalog; for a Hugging Face "
       "repository use tarvinel hf pull Qwen/Qwen3-0.6B\n"},
  };
  // The second case differs from the catalog name only in case, so lookup is case-sensitive while
  // the suggestion is not.
  for (const auto& [name, err] : hints) EXPECT_EQ(run({"pull", name}).err, err);
}

// On a terminal a pull ends by naming what to serve; scripts (above) see nothing of it.
TEST_F(ReleaseE2E, APullOnATerminalSaysHowToServeIt) {
  testing::TmuxTerminal t({"pull", "qwen3:0.6b"}, tmp.path(), env, 100, 10);
  // Waiting for the exit marker ensures the program has finished before the screen is searched,
  // and the 0 in it requires success.
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  EXPECT_NE(t.screen().find("Serve it with: tarvinel serve qwen3:0.6b\n"), std::string::npos) << t.screen();
}

TEST_F(ReleaseE2E, CatalogListsEveryModelWithItsState) {
  // Pulled first so that one row of the listing has the installed state.
  ASSERT_EQ(run({"pull", "qwen3:0.6b"}).exitCode, 0);
  auto listing = run({"models", "catalog"});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  auto lines = split(std::string(trimSpace(listing.out)), '\n');
  // publish puts a single model in the manifest, so the listing is not limited to what the served
  // release contains.
  EXPECT_EQ(lines.size(), 218u);
  // The name's 10 characters and 27 spaces fill 37 columns, then at least one more space precedes
  // the size. The whole line must match, so nothing may follow "installed".
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(qwen3:0\.6b {27} +\d+\.\d\d GiB  installed)"))) << lines[0];
  EXPECT_NE(listing.out.find("GiB  too large\n"), std::string::npos);
  EXPECT_NE(listing.out.find("GiB  \n"), std::string::npos);  // neither installed nor too large

  // Without sysctl the memory size is reported as 0, and that must count as unknown: no model may
  // be marked too large because of it.
  std::string noSysctl = testing::makeMac(tmp / "mac2", {"--without", "sysctl"});
  auto json = run({"models", "catalog", "--json"}, {{"TARVINEL_SIMULATED_MACOS", noSysctl}});
  auto report = *parseJSON(json.out);
  EXPECT_EQ(report["memory_bytes"], 0);
  // Checked before the loop, which would pass without testing anything on an empty list.
  ASSERT_EQ(report["models"].size(), 218u);
  for (const auto& m : report["models"]) EXPECT_EQ(m["too_large"], false);
}

}  // namespace
}  // namespace tarvinel
