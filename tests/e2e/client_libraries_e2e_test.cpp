// The official client libraries (tests/clients, pinned by its lockfile) against serve --all, the
// stand-in engine and the release service's: what users' programs and agents send, as those
// libraries send it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "core/text.h"
#include "gateway_fixtures.h"
#include "release_fixtures.h"
#include "server.h"
#include "server_fixtures.h"

namespace tarvinel {
namespace {

struct ClientLibraries : ::testing::Test {
  testing::ServerHome h;
  std::string keyFile = h.tmp / "key";
  releasekit::Server service;
  std::unique_ptr<testing::Background> gateway;

  void SetUp() override {
    testing::writeFile(keyFile, "s3cret-key\n");
    ::chmod(keyFile.c_str(), 0600);
    testing::publishModel(service, "qwen3:0.6b", h.tmp / "source");
    gateway = testing::startGateway(
        h, {"--api-key-file", keyFile},
        {{"TARVINEL_ENGINE_TOOL_CALL", R"(find:{"q":"x"})"}, {"TARVINEL_API_URL", service.base()}});
  }
  void TearDown() override {
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait().exitCode, 0);
  }

  // The script's tests, each of which must pass; node's report on failure.
  void runScript(const std::string& script, std::map<std::string, std::string> env = {}) {
    const std::string clients = std::string(TESTS_SOURCE_DIR) + "/clients";
    env.insert({{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"HOME", h.userHome},
                {"TARVINEL_BASE_URL", strprintf("http://127.0.0.1:%d", h.port)},
                {"TARVINEL_API_KEY", "s3cret-key"}});
    testing::Background node(clients + "/run.sh", {script}, env, h.tmp.path());
    auto done = node.wait(std::chrono::seconds(90));
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("ℹ fail 0"), std::string::npos) << done.out;
  }
};

TEST_F(ClientLibraries, AnthropicTypeScriptSDK) { runScript("anthropic.test.mjs"); }

TEST_F(ClientLibraries, OpenAITypeScriptSDK) { runScript("openai.test.mjs"); }

TEST_F(ClientLibraries, OllamaJavaScriptLibrary) {
  if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
    GTEST_SKIP() << "tarvinel was built without the development release key";
  }
  // Beside it, a gateway that asks for no key, which lets no client pull.
  testing::ServerHome keyless;
  auto open = testing::startGateway(keyless, {}, {{"TARVINEL_API_URL", service.base()}});
  runScript("ollama.test.mjs", {{"TARVINEL_KEYLESS_URL", strprintf("http://127.0.0.1:%d", keyless.port)}});
  open->signal(SIGTERM);
  EXPECT_EQ(open->wait().exitCode, 0);
}

}  // namespace
}  // namespace tarvinel
