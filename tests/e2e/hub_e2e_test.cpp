// The hf commands against a local hub.
#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"
#include "core/text.h"
#include "model_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using testing::TempDir;

struct Hub {
  TempDir tmp;
  releasekit::Server server;
  std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "home"}, {"TARVINEL_HF_URL", server.base()}};

  Hub() {
    std::string dir = testing::writeModelFolder(tmp / "src/Qwen3-8B", {.shards = 2});
    releasekit::publishHubRepository(server, releasekit::hubRepositoryFromFolder("Qwen/Qwen3-8B", dir));
    auto gated = releasekit::hubRepositoryFromFolder("google/gemma-gated", dir);
    gated.gated = "\"auto\"";
    releasekit::publishHubRepository(server, gated);
    server.set("/api/models", R"([{"id":"Qwen/Qwen3-8B","downloads":3,"likes":1}])");
  }
  testing::Run run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto all = env;
    for (auto& [k, v] : extra) all[k] = v;
    return testing::runTarvinel(args, tmp.path(), all);
  }
};

TEST(HubE2E, SearchInspectAndPull) {
  Hub h;
  auto search = h.run({"hf", "search", "qwen", "8b", "--limit", "101"});
  ASSERT_EQ(search.exitCode, 0) << search.err;
  EXPECT_EQ(search.out, "[\n  {\n    \"repository\": \"Qwen/Qwen3-8B\",\n    \"downloads\": 3,\n    \"likes\": 1\n  }\n]\n");
  EXPECT_EQ(h.server.requests().back().query, "direction=-1&filter=safetensors&limit=20&search=qwen+8b&sort=downloads");

  auto inspect = h.run({"hf", "inspect", "https://huggingface.co/google/gemma-gated"});
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  auto verdict = *parseJSON(inspect.out);
  EXPECT_EQ(verdict["supported"], false);
  EXPECT_EQ(verdict["reason"], "this model needs a Hugging Face login and license acceptance");

  auto refused = h.run({"hf", "pull", "google/gemma-gated"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "{\"error\":{\"code\":\"unsupported_model\",\"message\":\"Tarvinel can't run google/gemma-gated: "
                         "this model needs a Hugging Face login and license acceptance\"}}\n");
  EXPECT_EQ(h.run({"hf", "pull", "Qwen/Qwen3-8B", "--name", "my model"}).err, "tarvinel: invalid model name\n");
  EXPECT_EQ(h.run({"hf", "pull", "Qwen/Qwen3-8B", "--progress", "yes"}).err, "tarvinel: --progress must be json\n");

  auto pulled = h.run({"hf", "pull", "Qwen/Qwen3-8B"});
  ASSERT_EQ(pulled.exitCode, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "Downloaded and added to your library.\n");
  auto named = h.run({"hf", "pull", "Qwen/Qwen3-8B", "--name", "qwen3:8b", "--progress", "json"});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  for (const auto& line : split(std::string(trimSpace(named.out)), '\n')) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"done":\d+,"total":\d+\})"))) << line;
  }
  auto models = *parseJSON(h.run({"models", "--json"}).out);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["name"], "qwen--qwen3-8b");
  EXPECT_EQ(models[1]["name"], "qwen3:8b");
  EXPECT_EQ(models[1]["path"], h.tmp / "home/models/qwen3-8b");

  auto bad = h.run({"hf", "inspect", "Qwen"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(bad.err, "{\"error\":{\"code\":\"bad_reference\",\"message\":\"use a Hugging Face model like Qwen/Qwen3-8B, or "
                     "its link\"}}\n");
  EXPECT_EQ(h.run({"hf"}).exitCode, 0);
}

}  // namespace
}  // namespace tarvinel
