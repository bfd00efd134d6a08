/*
 * Runs model pulls against a local server and checks what they leave behind, then checks the
 * catalog report. PublishedModel serves a model's files and a signed manifest that lists them, and
 * points the App at that server. Pull by name reads the manifest first, while pullRelease takes a
 * ModelRelease directly; both fetch into the models folder under the app's home and register the
 * result. The tests judge a pull by the registry, the files on disk and the server's request log,
 * which has to be cleared before a run whose requests are counted.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "home/config.h"
#include "library/registry.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "releases/catalog.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::releases {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A servable model folder published by the release-kit server under a catalog name.
struct PublishedModel {
  TempDir tmp;
  releasekit::Server server;
  App app;
  ModelRelease model;

  PublishedModel() {
    app.Home = tmp / "home";
    app.PublicKey = testing::devPublicKey();
    app.API = server.base();
    fs::create_directories(app.Home);
    std::string source = testing::writeModelFolder(tmp / "source", {.shards = 2, .bytesPerShard = 200000});
    model.Name = "qwen3:0.6b";
    // The order matters, because tests pick files by index: Files[0] is config.json and Files[4]
    // is the first shard.
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors.index.json",
                             "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}) {
      std::string bytes = testing::readFile(source + "/" + name);
      server.set(std::string("/files/") + name, bytes);
      model.Files.push_back({name, server.base() + "/files/" + name, platform::sha256Hex(bytes),
                             static_cast<std::int64_t>(bytes.size())});
    }
    Json manifest = testing::baseManifest();
    // Built after the loop, since the manifest takes in the URLs, sizes and digests gathered
    // there. It has to be signed with the key that belongs to app.PublicKey.
    manifest["models"] = Json::array({toJSON(model)});
    server.set("/v1/releases/stable", testing::signedEnvelope(manifest));
  }
  // The colon of the model name becomes a dash in the folder name.
  std::string destination() const { return app.path("models/qwen3-0.6b"); }
};

// Free space as the test says.
struct FixedDisk : platform::Disk {
  std::uint64_t bytes;
  explicit FixedDisk(std::uint64_t b) : bytes(b) {}
  // Gives the same figure for every path, so the outcome does not depend on the machine running
  // the test.
  Result<std::uint64_t> free(const std::string&) const override { return bytes; }
};

TEST(Pull, DownloadsVerifiesAndRegisters) {
  PublishedModel p;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  ASSERT_TRUE(PullWithProgress(Context(), p.app, "qwen3:0.6b", 0,
                               [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); }));
  auto models = library::Models(p.app);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "qwen3:0.6b");
  EXPECT_EQ((*models)[0].Path, p.destination());
  ASSERT_GE(reports.size(), 2u);
  // The last report must reach the full size of the model, so a progress bar ends at 100%.
  EXPECT_EQ(reports.back().first, p.model.Bytes());
  EXPECT_EQ(reports.back().second, p.model.Bytes());

  auto missing = Pull(Context(), p.app, "qwen3:8b", 0);
  EXPECT_EQ(errorCode(missing.error()), "not_in_catalog");
  EXPECT_EQ(missing.error().text(), "model \"qwen3:8b\" is not in the signed catalog");
}

TEST(Pull, ResumesAfterAnInterruptionAndSkipsCompleteFiles) {
  // One file after another, so that the first shard is complete when the second one breaks.
  PublishedModel p;
  const PullOptions inOrder{.Connections = 1};
  p.server.setFault("/files/model-00002-of-00002.safetensors", releasekit::Fault{.dropAfter = 50000});
  ASSERT_FALSE(pull(Context(), p.app, "qwen3:0.6b", inOrder));
  EXPECT_TRUE(library::Models(p.app)->empty());
  EXPECT_TRUE(fs::exists(p.destination() + "/model-00001-of-00002.safetensors"));
  // The 50,000 bytes that came before the break are kept, and the next pull starts from that
  // offset.
  EXPECT_EQ(fs::file_size(p.destination() + "/model-00002-of-00002.safetensors.part"), 50000u);

  p.server.setFault("/files/model-00002-of-00002.safetensors", {});
  p.server.clearRequests();
  ASSERT_TRUE(pull(Context(), p.app, "qwen3:0.6b", inOrder));
  std::vector<std::string> fetched;
  // A request without a range leaves a trailing space, which is why the manifest's entry below
  // ends in one.
  for (const auto& r : p.server.requests()) fetched.push_back(r.path + " " + r.range);
  // The manifest is read again, but the five complete files are not asked for.
  EXPECT_EQ(fetched,
            (std::vector<std::string>{"/v1/releases/stable ", "/files/model-00002-of-00002.safetensors bytes=50000-"}));
  EXPECT_EQ(library::Models(p.app)->size(), 1u);
}

TEST(PullRelease, RefusesBeforeAnyTransfer) {
  PublishedModel p;
  // Expects a refusal and returns its text, after checking that the server was not asked for
  // anything. The default disk is a temporary that lives until the whole call expression ends, so
  // the pointer to it holds throughout the pull.
  auto run = [&](const ModelRelease& m, const platform::Disk& disk = platform::UnixDisk()) {
    p.server.clearRequests();
    auto s = pullRelease(Context(), p.app, m, {.Disk = &disk});
    EXPECT_TRUE(p.server.requests().empty());
    return s.error().text();
  };
  // Each name is absolute or empty, or has an empty, "." or ".." segment. Even "a/" is refused,
  // for its empty last segment.
  for (const char* name : {"/abs", "../x", "a/../../x", "./x", "a//b", "a/", "", "a/./b"}) {
    ModelRelease m = p.model;
    m.Files[1].Name = name;
    EXPECT_EQ(run(m), "unsafe model filename") << name;
  }
  // One file named twice, or twice in letters that differ only in case, would be fetched into
  // one partial file by two transfers.
  for (const char* twin : {"config.json", "CONFIG.json"}) {
    ModelRelease m = p.model;
    m.Files.push_back(m.Files[0]);
    m.Files.back().Name = twin;
    EXPECT_EQ(run(m), strprintf("model %s lists the file %q more than once", m.Name, twin)) << twin;
  }
  ModelRelease badName = p.model;
  badName.Name = "-x";
  EXPECT_EQ(run(badName), "invalid model manifest");
  ModelRelease empty = p.model;
  empty.Files.clear();
  EXPECT_EQ(run(empty), "invalid model manifest");
  ModelRelease http = p.model;
  http.Files[0].URL = "http://example.com/config.json";
  EXPECT_EQ(run(http), "HTTPS is required (HTTP is allowed only on loopback for development)");

  const std::int64_t total = p.model.Bytes();
  // Nothing is on disk yet, so the whole model must fit; one byte less is enough to refuse.
  EXPECT_EQ(run(p.model, FixedDisk(static_cast<std::uint64_t>(total - 1))),
            "not enough free disk space for model download");
  EXPECT_TRUE(library::Models(p.app)->empty());

  std::string other = testing::writeModelFolder(p.tmp / "elsewhere/m");
  // Comes last because it fills the registry, which the check above expects to be empty.
  ASSERT_TRUE(library::AddModel(p.app, other, "qwen3:0.6b"));
  EXPECT_EQ(run(p.model), "model qwen3:0.6b is already registered at " + other);
}

TEST(PullRelease, FreeSpaceCountsWhatIsAlreadyThere) {
  PublishedModel p;
  // The first shard is already complete: exactly the rest must fit.
  const auto& shard = p.model.Files[4];
  fs::create_directories(p.destination());
  // Stored under its final name, not as .part, so it counts as a complete file.
  testing::writeFile(p.destination() + "/" + shard.Name, testing::readFile(p.tmp / ("source/" + shard.Name)));
  // Passes only if the first shard's size is taken off the need; asking room for the whole model
  // would fail here.
  auto exact = FixedDisk(static_cast<std::uint64_t>(p.model.Bytes() - shard.Size));
  ASSERT_TRUE(pullRelease(Context(), p.app, p.model, {.Disk = &exact}));
  EXPECT_EQ(library::Models(p.app)->size(), 1u);
}

TEST(Catalog, ReportsInstalledAndTooLarge) {
  auto catalog = builtinCatalog();
  ASSERT_TRUE(catalog) << catalog.error().text();
  ASSERT_EQ(catalog->size(), 218u);

  TempDir tmp;
  App app;
  app.Home = tmp.path();
  std::string folder = testing::writeModelFolder(tmp / "anywhere");
  ASSERT_TRUE(library::AddModel(app, folder, "qwen3:0.6b"));
  // 16ULL << 30 is 16 GiB in bytes. The suffix keeps the shift in 64 bits, as the result does not
  // fit in 32.
  auto report = catalogReport(app, 16ULL << 30);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Models.size(), 218u);
  EXPECT_TRUE(report->Models[0].Installed);  // installed by name, wherever it lies
  std::size_t tooLarge = 0;
  for (const auto& e : report->Models) tooLarge += e.TooLarge;
  EXPECT_GT(tooLarge, 0u);
  EXPECT_LT(tooLarge, 218u);
  // A memory size of 0 means unknown, so no model is called too large.
  auto unknown = catalogReport(app, 0);
  for (const auto& e : unknown->Models) EXPECT_FALSE(e.TooLarge);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(encodeJSON(toJSON(*unknown), false).rfind("{\"memory_bytes\":0,\"models\":[{\"name\":\"qwen3:0.6b\",", 0),
            0u);
}

}  // namespace
}  // namespace tarvinel::releases
