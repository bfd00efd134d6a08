#include <gtest/gtest.h>

#include <filesystem>

#include "releases/removal.h"
#include "releases/verify.h"
#include "test_support.h"

namespace tarvinel::releases {
namespace {

using Refusal = FolderDeletion::Refusal;

// Each reason a folder is kept, judged and worded both ways: the CLI names the folder, the
// dashboard shows it apart.
TEST(FolderDeletion, EachRefusalIsJudgedAndWordedWithOrWithoutTheFolder) {
  testing::TempDir tmp;
  App app;
  app.Home = tmp / "home";
  const std::string models = tmp / "models";
  const std::string pulled = models + "/pulled";
  testing::writeFile(pulled + "/" + kDownloadRecord, "{}");
  testing::writeFile(pulled + "/model.safetensors", "12345");
  Config config;
  config.ModelsDir = models;
  config.Models["all"] = {"all", models, "qwen3"};
  config.Models["added"] = {"added", tmp / "elsewhere", "qwen3"};
  config.Models["pulled"] = {"pulled", pulled, "qwen3"};

  struct Case {
    std::string name;
    Refusal refusal;
    std::string named, unnamed;
  };
  const Case cases[] = {
      {"all", Refusal::ModelsFolder, models + " is the models folder or holds it",
       "its folder is the models folder or holds it"},
      {"added", Refusal::NotPulled, "its folder " + tmp / "elsewhere" + " was not created by a tarvinel pull",
       "its folder was not created by a tarvinel pull"},
      {"pulled", Refusal::None, "", ""},
  };
  for (const auto& c : cases) {
    auto judged = judgeDeletion(app, config, c.name);
    ASSERT_TRUE(judged) << c.name;
    EXPECT_EQ(judged->refusal, c.refusal) << c.name;
    EXPECT_EQ(judged->reason(true), c.named);
    EXPECT_EQ(judged->reason(false), c.unnamed);
    auto planned = planDeletion(app, config, c.name, {});
    EXPECT_EQ(planned ? "" : planned.error().text(),
              c.named.empty() ? "" : "refusing to delete the files of " + c.name + ": " + c.named);
  }
  EXPECT_EQ(judgeDeletion(app, config, "pulled")->Bytes, 7);  // "{}" and "12345"
  // A model whose engine runs keeps its files, served on its own or loaded by the gateway.
  records::Status single, gateway;
  single.Running = gateway.Running = true;
  single.Model = "pulled";
  gateway.Gateway = std::vector<std::string>{"other", "pulled"};
  for (const auto& status : {single, gateway}) {
    auto served = planDeletion(app, config, "pulled", status);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(),
              "refusing to delete the files of pulled: it is being served; stop the server first");
    EXPECT_FALSE(DeleteModel(app, "pulled", status));
    EXPECT_TRUE(std::filesystem::exists(pulled + "/model.safetensors"));
  }

  config.Models["twin"] = {"twin", pulled + "/", "qwen3"};
  auto shared = judgeDeletion(app, config, "pulled");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->refusal, Refusal::HoldsAnother);
  EXPECT_EQ(shared->reason(false), "its folder also holds model twin");
  EXPECT_EQ(errorCode(judgeDeletion(app, config, "nope").error()), "model_not_registered");

  // A name registered through a link is another name for the folder it points to; a relative
  // path names no folder for sure. Neither is deleted, and both are worded alike either way.
  std::filesystem::create_directory_symlink(pulled, tmp / "link");
  config.Models.erase("twin");
  config.Models["link"] = {"link", tmp / "link", "qwen3"};
  config.Models["relative"] = {"relative", "models/pulled", "qwen3"};
  EXPECT_EQ(judgeDeletion(app, config, "pulled")->reason(false), "its folder also holds model link");
  const std::pair<std::string, std::string> refused[] = {
      {"link", "its folder is a symbolic link to \"" + pulled + "\"; delete the files there yourself"},
      {"relative", "its registered path \"models/pulled\" is not absolute"},
  };
  for (const auto& [name, reason] : refused) {
    auto judged = judgeDeletion(app, config, name);
    ASSERT_TRUE(judged) << name;
    EXPECT_EQ(judged->reason(true), reason);
    EXPECT_EQ(judged->reason(false), reason);
  }
}

}  // namespace
}  // namespace tarvinel::releases
