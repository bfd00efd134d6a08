// models available against the development release service.
#include <gtest/gtest.h>

#include "release_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using testing::runTarvinel;
using testing::TempDir;

// Runs the command that lists available models against a local server that plays the release
// service, and checks its output and its errors to the letter. A test puts a signed or
// deliberately spoilt envelope at the stable release path, then calls available, which points a
// new tarvinel process at the given address. Each test gets its own home folder and server from
// the fixture.
class AvailableE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public key is fixed when the program is built, and these envelopes are signed with the
    // development key. In a build with another key the listing could not succeed, so the tests are
    // skipped instead of failing.
    if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
      GTEST_SKIP() << "tarvinel was built without the development release key";
    }
  }
  // With json set, errors come out as one JSON object, which lets the tests compare the code as
  // well as the message.
  testing::Run available(const std::string& api, bool json = false) {
    std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "home"}, {"TARVINEL_API_URL", api}};
    if (json) env["TARVINEL_ERRORS"] = "json";
    return runTarvinel({"models", "available"}, tmp.path(), env);
  }
  TempDir tmp;
  releasekit::Server server;
};

TEST_F(AvailableE2E, ListsTheSignedModelsWithSizes) {
  Json manifest = testing::baseManifest();
  manifest["models"] = Json::array({
      testing::modelEntry("qwen3:0.6b-4bit", server.base(), {{"config.json", "{}"}, {"w", std::string(1 << 20, 'w')}}),
      testing::modelEntry("gemma-4-e2b-it", server.base(), {{"w", std::string(3 << 19, 'w')}}),
  });
  manifest["models"][1]["files"][0]["size"] = 5905580032LL;  // sizes come from the manifest, not the files
  server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
  auto r = available(server.base());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The first model has 1048578 bytes of files, about 0.001 GiB, which rounds to 0.00. The second
  // is 5905580032 / 1073741824 = 5.50 GiB as its manifest says, though its file holds 1.5 MiB.
  EXPECT_EQ(r.out, "qwen3:0.6b-4bit          0.00 GiB\ngemma-4-e2b-it           5.50 GiB\n");
}

TEST_F(AvailableE2E, BadReleasesFailWithTheirMessages) {
  const std::string text = encodeJSON(testing::baseManifest(), false);
  Json oldMac = testing::baseManifest();
  oldMac["min_macos"] = "14.6";
  Json linux = testing::baseManifest();
  linux["os"] = "linux";
  struct Case {
    std::string body;
    releasekit::Fault fault;
    std::string err;
  } cases[] = {
      {releasekit::badEnvelope(text, RELEASE_KIT_DEV_KEY, releasekit::BadEnvelope::TamperedPayload),
       {},
       R"({"error":{"code":"error","message":"release signature verification failed"}})"},
      {releasekit::badEnvelope(text, RELEASE_KIT_DEV_KEY, releasekit::BadEnvelope::SignatureOverBase64Text),
       {},
       R"({"error":{"code":"error","message":"release signature verification failed"}})"},
      {testing::signedEnvelope(oldMac), {}, R"({"error":{"code":"error","message":"unsupported release manifest"}})"},
      {testing::signedEnvelope(linux), {}, R"({"error":{"code":"error","message":"unsupported release manifest"}})"},
      {"", releasekit::Fault{.status = 500},
       R"({"error":{"code":"error","message":"release service returned HTTP 500"}})"},
  };
  for (const auto& c : cases) {
    // The cases share one server and one path, so each has to put its own body and fault in place
    // before the command runs.
    server.set("/v1/releases/stable", c.body, c.fault);
    auto r = available(server.base(), true);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    // Nothing may reach standard output on failure, so a script reading the list cannot take part
    // of it for a result.
    EXPECT_EQ(r.out, "");
  }
  server.set("/v1/releases/stable", testing::signedEnvelope(testing::baseManifest()),
             releasekit::Fault{.redirects = 1});
  auto redirect = available(server.base(), true);
  // Just the start of the message is compared, because the rest holds the address of a server set
  // up for this run.
  EXPECT_EQ(redirect.err.rfind(R"({"error":{"code":"network","message":"release service unavailable: Get \")", 0), 0u)
      << redirect.err;
  // This address stands for a service that cannot be reached. The failure carries the code
  // network, unlike the HTTP 500 above, where the service did answer and the code is the general
  // one.
  auto down = available("http://127.0.0.1:1", true);
  EXPECT_EQ(down.err.rfind(R"({"error":{"code":"network","message":"release service unavailable: )", 0), 0u)
      << down.err;
}

}  // namespace
}  // namespace tarvinel
