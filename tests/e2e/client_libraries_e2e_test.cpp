// The official client libraries (tests/clients, pinned by its lockfile) against serve --all and
// the stand-in engine: what users' programs and agents send, as those libraries send it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "core/text.h"
#include "gateway_fixtures.h"
#include "server_fixtures.h"

namespace tarvinel {
namespace {

struct ClientLibraries : ::testing::Test {
  testing::ServerHome h;
  std::string keyFile = h.tmp / "key";
  std::unique_ptr<testing::Background> gateway;

  void SetUp() override {
    testing::writeFile(keyFile, "s3cret-key\n");
    ::chmod(keyFile.c_str(), 0600);
    gateway =
        testing::startGateway(h, {"--api-key-file", keyFile}, {{"TARVINEL_ENGINE_TOOL_CALL", R"(find:{"q":"x"})"}});
  }
  void TearDown() override {
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait().exitCode, 0);
  }

  // The script's tests, each of which must pass; node's report on failure.
  void runScript(const std::string& script) {
    const std::string clients = std::string(TESTS_SOURCE_DIR) + "/clients";
    testing::Background node(clients + "/run.sh", {script},
                             {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                              {"HOME", h.userHome},
                              {"TARVINEL_BASE_URL", strprintf("http://127.0.0.1:%d", h.port)},
                              {"TARVINEL_API_KEY", "s3cret-key"}},
                             h.tmp.path());
    auto done = node.wait(std::chrono::seconds(90));
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("ℹ fail 0"), std::string::npos) << done.out;
  }
};

TEST_F(ClientLibraries, AnthropicTypeScriptSDK) { runScript("anthropic.test.mjs"); }

TEST_F(ClientLibraries, OpenAITypeScriptSDK) { runScript("openai.test.mjs"); }

TEST_F(ClientLibraries, OllamaJavaScriptLibrary) { runScript("ollama.test.mjs"); }

}  // namespace
}  // namespace tarvinel
