// kill -9 at random moments of configuration edits, a rate-limited pull and a runtime install,
// then the invariants a user relies on after a crash: the configuration parses and holds only
// whole edits, no lock is left to block the next command, the pull resumes where it stopped and
// verifies, and a runtime is used only once it is completely in place.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "archive_fixtures.h"
#include "core/json.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr int kTrials = 20;

// The moments are random but repeatable: the seed is printed with every failure.
class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
      GTEST_SKIP() << "tarvinel was built without the development release key";
    }
    mac = testing::makeMac(tmp / "mac", {"--memory-gib", "16"});
    env = {{"TARVINEL_HOME", home()}, {"TARVINEL_SIMULATED_MACOS", mac}, {"TARVINEL_API_URL", server.base()}};
  }
  std::string home() const { return tmp / "home"; }
  testing::Run run(const std::vector<std::string>& args) { return testing::runTarvinel(args, tmp.path(), env); }
  // Starts the command and kills it outright after a random pause of up to the limit.
  void killDuring(const std::vector<std::string>& args, std::chrono::microseconds limit) {
    auto victim = testing::startTarvinel(args, tmp.path(), env);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, limit.count())(rng)));
    victim->signal(SIGKILL);
    victim->wait();
  }
  // How long the command takes when left alone, so that the kills spread over its whole life
  // (and a little after) on a fast machine or a loaded one.
  std::chrono::microseconds window(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::chrono::duration_cast<std::chrono::microseconds>((std::chrono::steady_clock::now() - start) * 1.3);
  }
  Json models() {
    auto r = run({"models", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto parsed = parseJSON(r.out);
    EXPECT_TRUE(parsed && parsed->is_array()) << r.out;
    return parsed ? *parsed : Json::array();
  }

  const unsigned seed = std::random_device{}();
  std::mt19937 rng{seed};
  TempDir tmp;
  releasekit::Server server;
  std::string mac;
  std::map<std::string, std::string> env;
};

TEST_F(CrashSafety, ConfigurationEdits) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::string folder = testing::writeModelFolder(tmp / "weights/model");
  std::set<std::string> added{"first"};
  const auto limit = window({"models", "add", folder, "--name", "first"});
  int interrupted = 0;
  for (int i = 0; i < kTrials; ++i) {
    const std::string name = "m" + std::to_string(i);
    // Half the kills fall early in the command's life, the rest anywhere in it.
    killDuring({"models", "add", folder, "--name", name}, i % 2 == 0 ? limit / 4 : limit);
    // The file parses, and every entry in it is a whole one.
    Json listed = models();
    std::set<std::string> names;
    for (const auto& m : listed) {
      EXPECT_EQ(m["path"], folder);
      EXPECT_EQ(m["type"], "qwen3");
      names.insert(m["name"].get<std::string>());
    }
    for (const auto& n : added) EXPECT_TRUE(names.count(n)) << "an earlier edit was lost: " << n;
    interrupted += names.count(name) == 0;
    // No lock is left behind: the same edit now goes through.
    auto again = run({"models", "add", folder, "--name", name});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    added.insert(name);
  }
  EXPECT_EQ(models().size(), added.size());
  EXPECT_GT(interrupted, 0) << "no kill landed before the edit";
  std::cout << interrupted << " of " << kTrials << " edits interrupted\n";
}

TEST_F(CrashSafety, RateLimitedPull) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // One 256 KiB weights file, sent at 512 KiB/s: a pull takes about half a second.
  std::string source = testing::writeModelFolder(tmp / "source", {.bytesPerShard = 256 * 1024});
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* n : {"config.json", "tokenizer.json", "model.safetensors"}) {
    files.emplace_back(n, testing::readFile(source + "/" + n));
    server.set(std::string("/files/") + n, files.back().second);
  }
  Json m = testing::baseManifest();
  m["models"] = Json::array({testing::modelEntry("tiny", server.base(), files)});
  server.set("/v1/releases/stable", testing::signedEnvelope(m));
  const std::string weights = home() + "/models/tiny/model.safetensors";

  int resumedParts = 0;
  for (int i = 0; i < kTrials; ++i) {
    fs::remove_all(home());
    server.setFault("/files/model.safetensors", releasekit::Fault{.bytesPerSecond = 512 * 1024});
    killDuring({"pull", "tiny"}, 600ms);
    std::error_code ec;
    const auto kept = fs::file_size(weights + ".part", ec);
    const bool complete = fs::exists(weights);
    resumedParts += !ec && kept > 0;

    // The next pull, at full speed, continues from what was kept and verifies the whole file.
    server.setFault("/files/model.safetensors", releasekit::Fault{});
    server.clearRequests();
    auto resumed = run({"pull", "tiny"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(platform::sha256Hex(testing::readFile(weights)), platform::sha256Hex(files[2].second));
    EXPECT_FALSE(fs::exists(weights + ".part"));
    for (const auto& r : server.requests()) {
      if (r.path != "/files/model.safetensors") continue;
      EXPECT_FALSE(complete) << "a complete file was fetched again";
      if (!ec && kept > 0) {
        EXPECT_EQ(r.range, "bytes=" + std::to_string(kept) + "-");
      }
    }
    Json listed = models();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "tiny");
  }
  EXPECT_GT(resumedParts, 0) << "no kill landed during a transfer";
  std::cout << resumedParts << " of " << kTrials << " pulls resumed a partial file\n";
}

TEST_F(CrashSafety, RuntimeInstall) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Enough content that unpacking takes a while too, not just the transfer.
  using Kind = testing::ArchiveEntry::Kind;
  std::string filler(8 << 20, 'm');
  testing::writeTarGz(tmp / "runtime.tar.gz",
                      {{Kind::Dir, "bin", "", 0755},
                       {Kind::File, "bin/tarvinel-engine", testing::readFile(ENGINE_BINARY), 0755},
                       {Kind::Dir, "lib", "", 0755},
                       {Kind::File, "lib/a.metallib", filler, 0644},
                       {Kind::File, "lib/b.metallib", filler, 0644}});
  std::string archive = testing::readFile(tmp / "runtime.tar.gz");
  server.set("/files/runtime.tar.gz", archive);
  Json m = testing::baseManifest();
  m["version"] = "2.0.0";
  m["runtime"] = Json{{"url", server.base() + "/files/runtime.tar.gz"},
                      {"sha256", platform::sha256Hex(archive)},
                      {"size", archive.size()}};
  server.set("/v1/releases/stable", testing::signedEnvelope(m));

  // Every other trial has the archive already downloaded, so that the kill lands in the
  // unpacking.
  auto fresh = [&](bool keepDownload) {
    fs::remove_all(home() + "/runtimes");
    fs::remove_all(home() + "/config.json");
    if (!keepDownload) fs::remove_all(home() + "/downloads");
  };
  fresh(false);
  const auto withDownload = window({"update", "--runtime-only"});
  fresh(true);
  const auto unpackOnly = window({"update", "--runtime-only"});
  int unfinished = 0;
  for (int i = 0; i < kTrials; ++i) {
    fresh(i % 2 == 1);
    killDuring({"update", "--runtime-only"}, i % 2 == 1 ? unpackOnly : withDownload);
    // A runtime is named only once it is complete.
    auto state = parseJSON(run({"state"}).out);
    ASSERT_TRUE(state);
    if ((*state)["runtime"] == "2.0.0") {
      EXPECT_TRUE(fs::exists(home() + "/runtimes/2.0.0/bin/tarvinel-engine"));
      EXPECT_TRUE(fs::exists(home() + "/runtimes/2.0.0/release.json"));
    } else {
      EXPECT_EQ((*state)["runtime"], "");
      ++unfinished;
    }
    auto again = run({"update", "--runtime-only"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(testing::listDir(home() + "/runtimes"), std::vector<std::string>{"2.0.0"})
        << "no half-unpacked folder is left";
    EXPECT_EQ((*parseJSON(run({"state"}).out))["runtime"], "2.0.0");
  }
  EXPECT_GT(unfinished, 0) << "no kill landed before the installation ended";
  std::cout << unfinished << " of " << kTrials << " installations interrupted\n";
}

}  // namespace
}  // namespace tarvinel
