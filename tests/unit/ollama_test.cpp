// The Ollama API's shapes of the library: a model as /api/show tells of it, the loaded ones as
// /api/ps lists them.
#include "server/ollama.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "test_support.h"

namespace tarvinel::server::ollama {
namespace {

TEST(OllamaShapes, ShowReadsTheFolderAndAllItsTemplateForms) {
  testing::TempDir dir;
  RegistrySnapshot::Listed listed{tarvinel::Model{"m", dir.path(), "llama"}, 0};
  // No config.json: the registered type, and text completion alone.
  Json bare = *parseJSON(showBody(listed));
  EXPECT_EQ(bare["model_info"], Json({{"general.architecture", "llama"}}));
  EXPECT_EQ(bare["capabilities"], Json::array({"completion"}));
  EXPECT_EQ(bare["modified_at"], "1970-01-01T00:00:00Z");

  testing::writeFile(dir / "config.json", R"({"model_type":"gemma3","vision_config":{},"num_hidden_layers":2})");
  struct Case {
    const char* tokenizer;  // tokenizer_config.json
    const char* jinja;      // chat_template.jinja, when given
    bool tools;
  } cases[] = {
      {R"({"chat_template":"{{ messages }}"})", nullptr, false},
      {R"({"chat_template":[{"name":"default","template":"x"},{"name":"tool_use","template":"{{ tools }}"}]})", nullptr,
       true},
      {"{}", "{% for tool in tools %}{% endfor %}", true},
      {"not json", nullptr, false},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "tokenizer_config.json", c.tokenizer);
    if (c.jinja) testing::writeFile(dir / "chat_template.jinja", c.jinja);
    Json shown = *parseJSON(showBody(listed));
    EXPECT_EQ(shown["model_info"]["general.architecture"], "gemma3") << c.tokenizer;
    EXPECT_EQ(shown["model_info"]["gemma3.num_hidden_layers"], 2);
    Json want = c.tools ? Json::array({"completion", "tools", "vision"}) : Json::array({"completion", "vision"});
    EXPECT_EQ(shown["capabilities"], want) << c.tokenizer;
    std::filesystem::remove(dir / "chat_template.jinja");
  }
}

TEST(OllamaShapes, PsListsReadyEnginesWithTheirUnloadTime) {
  auto models = std::make_shared<std::map<std::string, RegistrySnapshot::Listed>>();
  (*models)["a"] = {tarvinel::Model{"a", "/nowhere/a", "qwen3"}, 0};
  (*models)["b"] = {tarvinel::Model{"b", "/nowhere/b", "qwen3"}, 0};
  RegistrySnapshot registry;
  registry.models = models;
  EnginePool::Loaded busy{"a", 1000, 1, 0, true, 1, std::nullopt, std::nullopt};
  EnginePool::Loaded idle{"b", 2000, 0, 0, true, 2, Clock::now(), Clock::now() + std::chrono::hours(1)};
  EnginePool::Loaded loading{"b", 2000, 0, 1, false, 3, std::nullopt, std::nullopt};
  EnginePool::Loaded gone{"c", 10, 0, 0, true, 4, std::nullopt, std::nullopt};
  Json ps = (*parseJSON(psBody({busy, idle, loading, gone}, registry)))["models"];
  ASSERT_EQ(ps.size(), 2U) << ps.dump();
  EXPECT_EQ(ps[0]["name"], "a");
  EXPECT_EQ(ps[0]["size"], 1000);
  EXPECT_EQ(ps[0]["size_vram"], 1000);
  EXPECT_EQ(ps[0]["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(ps[0]["digest"], "");
  std::string inAnHour = formatTimeRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(59));
  EXPECT_GT(ps[1]["expires_at"].get<std::string>(), inAnHour);
}

}  // namespace
}  // namespace tarvinel::server::ollama
