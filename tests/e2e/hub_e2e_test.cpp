// The hf commands against a local hub.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "core/json.h"
#include "core/text.h"
#include "model_fixtures.h"
#include "server.h"
#include "test_support.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

using testing::TempDir;

// Runs the hf, models and verify commands against a hub server that each test sets up for itself,
// and checks exit codes, exact output and the files left behind. Building a Hub writes one small
// model folder and publishes it as an open and a gated repository; run() then points a command at
// that server and at a home inside the temporary folder. Downloads, library entries and token
// files therefore last for one test, and later steps in a test build on what earlier commands left
// there.
struct Hub {
  TempDir tmp;
  releasekit::Server server;
  // Declared after tmp and server because its initializer reads both, and members are initialized
  // in declaration order.
  std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "home"}, {"TARVINEL_HF_URL", server.base()}};

  Hub() {
    std::string dir = testing::writeModelFolder(tmp / "src/Qwen3-8B", {.shards = 2});
    releasekit::publishHubRepository(server, releasekit::hubRepositoryFromFolder("Qwen/Qwen3-8B", dir));
    auto gated = releasekit::hubRepositoryFromFolder("google/gemma-gated", dir);
    // The value carries its own quotes, as the JSON string "auto" would.
    gated.gated = "\"auto\"";
    releasekit::publishHubRepository(server, gated);
    server.set("/api/models", R"([{"id":"Qwen/Qwen3-8B","downloads":3,"likes":1}])");
  }
  testing::Run run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    // Works on a copy, so an extra variable replaces one of the same name for this run only.
    auto all = env;
    for (auto& [k, v] : extra) all[k] = v;
    return testing::runTarvinel(args, tmp.path(), all);
  }
};

// On a terminal, hf pull ends by naming the model to serve, as pull does.
TEST(HubE2E, AnHfPullOnATerminalSaysHowToServeIt) {
  Hub h;
  testing::TmuxTerminal t({"hf", "pull", "Qwen/Qwen3-8B"}, h.tmp.path(), h.env, 100, 10);
  // The exit mark has to be on the screen first, or the check below could read a pull still in
  // progress.
  ASSERT_TRUE(t.waitForText("[exited 0]")) << t.screen();
  EXPECT_NE(t.screen().find("Serve it with: tarvinel serve qwen--qwen3-8b\n"), std::string::npos) << t.screen();
}

TEST(HubE2E, SearchInspectAndPull) {
  Hub h;
  auto search = h.run({"hf", "search", "qwen", "8b", "--limit", "101"});
  ASSERT_EQ(search.exitCode, 0) << search.err;
  EXPECT_EQ(search.out,
            "[\n  {\n    \"repository\": \"Qwen/Qwen3-8B\",\n    \"downloads\": 3,\n    \"likes\": 1\n  }\n]\n");
  // The two search words go out as one term, and the limit of 101 is sent as 20. back() is the
  // latest request, so this has to be read before another command reaches the hub.
  EXPECT_EQ(h.server.requests().back().query, "direction=-1&filter=safetensors&limit=20&search=qwen+8b&sort=downloads");

  auto inspect = h.run({"hf", "inspect", "https://huggingface.co/google/gemma-gated"});
  // An unsupported model is still a successful inspect: the verdict is the answer. The pull of the
  // same repository below exits with 1.
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  auto verdict = *parseJSON(inspect.out);
  EXPECT_EQ(verdict["supported"], false);
  EXPECT_EQ(verdict["reason"], "this model needs a Hugging Face login and license acceptance");

  // With TARVINEL_ERRORS set to json the error is an object with a code; without it, as in the
  // next checks, it is a plain line after "tarvinel: ".
  auto refused = h.run({"hf", "pull", "google/gemma-gated"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "{\"error\":{\"code\":\"unsupported_model\",\"message\":\"Tarvinel can't run google/gemma-gated: "
            "this model needs a Hugging Face login and license acceptance\"}}\n");
  EXPECT_EQ(h.run({"hf", "pull", "Qwen/Qwen3-8B", "--name", "my model"}).err, "tarvinel: invalid model name\n");
  EXPECT_EQ(h.run({"hf", "pull", "Qwen/Qwen3-8B", "--progress", "yes"}).err, "tarvinel: --progress must be json\n");

  auto pulled = h.run({"hf", "pull", "Qwen/Qwen3-8B"});
  ASSERT_EQ(pulled.exitCode, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "Downloaded and added to your library.\n");
  // The same repository pulled again under another name becomes a second library entry beside the
  // first.
  auto named = h.run({"hf", "pull", "Qwen/Qwen3-8B", "--name", "qwen3:8b", "--progress", "json"});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  // Trimming drops the last line end, which would otherwise leave an empty piece that fails the
  // pattern. Since each line must match, the closing "Downloaded" sentence may not appear here.
  for (const auto& line : split(std::string(trimSpace(named.out)), '\n')) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"done":\d+,"total":\d+\})"))) << line;
  }
  auto models = *parseJSON(h.run({"models", "--json"}).out);
  // Two entries, so the refused pulls above added none.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["name"], "qwen--qwen3-8b");
  EXPECT_EQ(models[1]["name"], "qwen3:8b");
  // The colon stays in the model's name but becomes a dash in its folder.
  EXPECT_EQ(models[1]["path"], h.tmp / "home/models/qwen3-8b");

  auto bad = h.run({"hf", "inspect", "Qwen"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(bad.err,
            "{\"error\":{\"code\":\"bad_reference\",\"message\":\"use a Hugging Face model like Qwen/Qwen3-8B, or "
            "its link\"}}\n");
  EXPECT_EQ(h.run({"hf"}).exitCode, 0);
}

TEST(HubE2E, TheTokenOpensAGatedRepositoryAndIsNeverPrinted) {
  Hub h;
  const std::string secret = "hf_e2eSecretToken42";
  std::string dir = h.tmp / "src/Qwen3-8B";
  auto gated = releasekit::hubRepositoryFromFolder("google/gemma-licensed", dir);
  gated.gated = "\"manual\"";
  gated.token = secret;
  releasekit::publishHubRepository(h.server, gated);

  // Each run is kept, failed ones too, so that the loop at the end can search its output and
  // errors for the token.
  std::vector<testing::Run> runs;
  // A wrong token gets the same verdict as none.
  runs.push_back(h.run({"hf", "inspect", "google/gemma-licensed"}, {{"HF_TOKEN", "hf_wrong"}}));
  EXPECT_NE(runs.back().out.find("license acceptance"), std::string::npos) << runs.back().out;
  // No later run sets HF_TOKEN, so the token must come from this file; its line end must not count
  // as part of it.
  testing::writeFile(h.tmp / ".cache/huggingface/token", secret + "\n");  // the hub tools' own file
  runs.push_back(h.run({"hf", "inspect", "google/gemma-licensed"}));
  EXPECT_NE(runs.back().out.find("\"supported\": true"), std::string::npos) << runs.back().out;
  runs.push_back(h.run({"hf", "pull", "google/gemma-licensed", "--progress", "json", "--connections", "3"},
                       {{"TARVINEL_ERRORS", "json"}}));
  EXPECT_EQ(runs.back().exitCode, 0) << runs.back().err;
  runs.push_back(h.run({"verify", "google--gemma-licensed", "--json"}));
  EXPECT_EQ(runs.back().exitCode, 0) << runs.back().err;
  // 17 is one past the upper limit.
  runs.push_back(h.run({"hf", "pull", "google/gemma-licensed", "--connections", "17"}));
  EXPECT_EQ(runs.back().err, "tarvinel: --connections must be between 1 and 16\n");
  // Breaks the repository's metadata only after the good pull, so that the next one fails while a
  // valid token is in use.
  h.server.set("/api/models/google/gemma-licensed/revision/main", "{broken");
  runs.push_back(h.run({"hf", "pull", "google/gemma-licensed"}, {{"TARVINEL_ERRORS", "json"}}));
  EXPECT_EQ(runs.back().exitCode, 1);
  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

// A token file the user cannot read is said, with its reason and never its content, before the
// hub answers that the model needs a login.
TEST(HubE2E, AnUnreadableTokenFileIsSaid) {
  Hub h;
  const std::string token = h.tmp / ".cache/huggingface/token";
  testing::writeFile(token, "hf_privateToken\n");
  ::chmod(token.c_str(), 0);
  // The unprivileged user needs the home and the test folder.
  for (const auto& dir : {h.tmp.path(), h.tmp / "home"}) {
    // No command has run yet, so the home must be created here before its mode can be changed.
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
  }
  ::chmod((h.tmp / ".cache").c_str(), 0755);
  ::chmod((h.tmp / ".cache/huggingface").c_str(), 0755);
  // Root could read the file despite its mode of 0, so the command runs as another user.
  auto r = testing::runTarvinelUnprivileged({"hf", "inspect", "google/gemma-gated"}, h.tmp.path(), h.env);
  // The unreadable token is only a warning: inspect carries on without it and still gives its
  // verdict.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Could not read the Hugging Face token: open " + token + ": permission denied\n");
  EXPECT_NE(r.out.find("needs a Hugging Face login"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("hf_privateToken"), std::string::npos);
}

TEST(HubE2E, VerifyReportsEachBadFileAndFails) {
  Hub h;
  ASSERT_EQ(h.run({"hf", "pull", "Qwen/Qwen3-8B", "--name", "q"}).exitCode, 0);
  // A folder added from disk has no download record, so verify has nothing to compare it with and
  // still succeeds.
  std::string own = testing::writeModelFolder(h.tmp / "own");
  ASSERT_EQ(h.run({"models", "add", own, "--name", "own"}).exitCode, 0);
  auto ok = h.run({"verify"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_TRUE(std::regex_match(ok.out, std::regex("own: no download record \\(added or imported, not downloaded\\); "
                                                  "nothing to check\nq: ok, 6 files, 0\\.00 GiB checked\n")))
      << ok.out;

  std::string shard = h.tmp / "home/models/q/model-00001-of-00002.safetensors";
  std::string bytes = testing::readFile(shard);
  // Flipping one bit keeps the file's size, so only the checksum can show the damage.
  bytes.back() ^= 1;
  testing::writeFile(shard, bytes);
  auto bad = h.run({"verify", "q"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "q: model-00001-of-00002.safetensors: checksum mismatch\nq: 1 of 6 files failed\n");
  // Output counts files within a model, while this line counts models: only q was named, hence 1
  // of 1.
  EXPECT_EQ(bad.err, "tarvinel: 1 of 1 models failed verification\n");
  // The report is still whole JSON on standard output when verification fails.
  auto json = parseJSON(h.run({"verify", "q", "--json"}).out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["ok"], false);
  EXPECT_EQ((*json)["models"][0]["status"], "failed");
  EXPECT_EQ(h.run({"verify", "nope"}).err, "tarvinel: model \"nope\" is not registered\n");
}

}  // namespace
}  // namespace tarvinel
