/*
 * Checks how a signed release envelope becomes a release, first from text in memory and then over
 * HTTP. The verification tests start from a known good manifest, change a member or spoil the
 * envelope, and compare the outcome with the exact error text expected. The fetch test takes one
 * local server and one App through a row of replies and failures. Its steps overwrite that shared
 * state in turn, so their order matters.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "release_fixtures.h"
#include "releases/manifest.h"
#include "server.h"

namespace tarvinel::releases {
namespace {

using testing::baseManifest;
using testing::devPublicKey;
using testing::signedEnvelope;

TEST(VerifyRelease, AcceptsSignedManifestsForThisPlatform) {
  Json m = baseManifest();
  // Two files of 3 and 4 bytes, so that the total of 7 checked below can only come from adding the
  // sizes.
  m["models"] = Json::array({Json{
      {"family", "Qwen3"},
      {"title", "Qwen3 4B"},
      {"name", "qwen3:4b-4bit"},
      {"files",
       Json::array({Json{{"name", "a"}, {"url", "https://x/a"}, {"sha256", std::string(64, 'b')}, {"size", 3}},
                    Json{{"name", "b"}, {"url", "https://x/b"}, {"sha256", std::string(64, 'c')}, {"size", 4}}})}}});
  // A member the reader does not know must not make a signed manifest fail.
  m["extra"] = "ignored";
  auto r = verifyRelease(signedEnvelope(m), devPublicKey());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "1a2b3c4");
  EXPECT_EQ(r->Runtime.Size, 10);
  ASSERT_EQ(r->Models.size(), 1u);
  EXPECT_EQ(r->Models[0].Bytes(), 7);
  EXPECT_EQ(r->Models[0].Label(), "Qwen3 4B");
  // The first 59 characters end right after the name's value, so this pins the order family,
  // title, name and leaves the rest of the text open.
  EXPECT_EQ(encodeJSON(toJSON(r->Models[0]), false).substr(0, 59),
            "{\"family\":\"Qwen3\",\"title\":\"Qwen3 4B\",\"name\":\"qwen3:4b-4bit\"");

  // The envelope's own spacing does not matter; only the payload bytes are signed.
  auto envelope = *parseJSON(signedEnvelope(baseManifest()));
  EXPECT_TRUE(verifyRelease("{ \"signature\" : " + encodeJSON(envelope["signature"]) +
                                ",\n\"payload\":" + encodeJSON(envelope["payload"]) + ", \"other\": 1}",
                            devPublicKey()));
}

TEST(VerifyRelease, RefusesEveryBadEnvelopeAndManifest) {
  const std::string kUnsupported = "unsupported release manifest";
  const std::string kSignature = "release signature verification failed";
  // Signs again after the change, so the signature is good and a refusal can only come from the
  // manifest's own content.
  auto with = [](const char* member, Json value) {
    Json m = baseManifest();
    m[member] = std::move(value);
    return signedEnvelope(m);
  };
  const std::string manifestText = encodeJSON(baseManifest(), false);
  // The expected texts also pin the order of the checks. "not base64" comes with an empty
  // signature, yet the error is about the payload, whose first illegal byte is the space at index
  // 3: the payload is decoded before the signature is judged. A missing signature and an
  // undecodable one give the same error as a wrong one.
  const std::pair<std::string, std::string> cases[] = {
      {releasekit::badEnvelope(manifestText, RELEASE_KIT_DEV_KEY, releasekit::BadEnvelope::TamperedPayload),
       kSignature},
      {releasekit::badEnvelope(manifestText, RELEASE_KIT_DEV_KEY, releasekit::BadEnvelope::SignatureOverBase64Text),
       kSignature},
      {"{\"payload\":\"" + platform::base64Encode(manifestText) + "\",\"signature\":\"!!\"}", kSignature},
      {"{\"payload\":\"" + platform::base64Encode(manifestText) + "\"}", kSignature},
      {"{\"payload\":\"not base64\",\"signature\":\"\"}", "illegal base64 data at input byte 3"},
      {with("os", "linux"), kUnsupported},
      {with("arch", "amd64"), kUnsupported},
      {with("min_macos", "14.6"), kUnsupported},
      {with("min_macos", ""), kUnsupported},
      {with("min_macos", "15.x"), kUnsupported},
      {with("version", "1.4:0"), kUnsupported},
      {with("version", ".hidden"), kUnsupported},
      {with("version", ""), kUnsupported},
      {with("version", 5), "json: cannot unmarshal number into member \"version\" of type string"},
  };
  for (const auto& [body, want] : cases) {
    auto r = verifyRelease(body, devPublicKey());
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().text(), want);
  }
  // With 14.6 refused above and 26.1 accepted here, major version 15 is a lower bound and not an
  // exact match; one to three numeric parts are allowed.
  for (const char* ok : {"15", "15.0", "15.0.1", "26.1"})
    EXPECT_TRUE(verifyRelease(with("min_macos", ok), devPublicKey())) << ok;
  EXPECT_TRUE(verifyRelease(with("version", "1.4.0"), devPublicKey()));

  const std::string kNoKey = "this CLI has no valid release verification key; install an official signed release";
  // The last key is valid base64 but holds 31 bytes, so decoding alone does not make a key usable.
  // The envelope is good, which leaves the key as the sole cause.
  for (const std::string& key : std::vector<std::string>{"", "short", platform::base64Encode(std::string(31, 'k'))}) {
    EXPECT_EQ(verifyRelease(signedEnvelope(baseManifest()), key).error().text(), kNoKey);
  }
  // Finding the text at position 0 is a prefix test; the parser's own wording after it is left
  // open.
  EXPECT_EQ(verifyRelease("{\"payload\": ", devPublicKey()).error().text().rfind("parse error", 0), 0u);
}

TEST(Release, FetchesFromTheServiceAndCodesTransportFailures) {
  releasekit::Server server;
  App app;
  // The trailing slash must not double up with the path: the server has to see exactly
  // /v1/releases/stable.
  app.API = server.base() + "/";
  app.PublicKey = devPublicKey();
  server.set("/v1/releases/stable", signedEnvelope(baseManifest()));
  auto ok = Release(Context(), app);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(server.requests().back().path, "/v1/releases/stable");

  server.setFault("/v1/releases/stable", releasekit::Fault{.status = 500});
  EXPECT_EQ(Release(Context(), app).error().text(), "release service returned HTTP 500");

  // The redirect is reported as a failure with its 302 status instead of being followed.
  server.setFault("/v1/releases/stable", releasekit::Fault{.redirects = 1});
  auto redirect = Release(Context(), app);
  ASSERT_FALSE(redirect);
  EXPECT_EQ(errorCode(redirect.error()), "network");
  EXPECT_EQ(redirect.error().text().rfind("release service unavailable: Get \"", 0), 0u) << redirect.error().text();
  EXPECT_NE(redirect.error().text().find("redirect refused (HTTP 302)"), std::string::npos);

  // A body past the 16 MiB cap is cut and fails as JSON.
  server.set("/v1/releases/stable", std::string(kMaxReleaseBody + 10, ' '));
  auto big = Release(Context(), app);
  ASSERT_FALSE(big);
  // The transfer itself worked, so the code is the general "error" and not "network".
  EXPECT_EQ(errorCode(big.error()), "error");

  app.API = "http://127.0.0.1:1";
  auto down = Release(Context(), app);
  ASSERT_FALSE(down);
  EXPECT_EQ(errorCode(down.error()), "network");

  Context canceled;
  canceled.cancel();
  app.API = server.base();
  auto stopped = Release(canceled, app);
  ASSERT_FALSE(stopped);
  // Cancellation stays recognizable inside the error even though its code is "network", so a
  // caller that must tell the two apart has to ask isCanceled.
  EXPECT_TRUE(isCanceled(stopped.error()));
  EXPECT_EQ(errorCode(stopped.error()), "network");
}

}  // namespace
}  // namespace tarvinel::releases
