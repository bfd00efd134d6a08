/*
 * Checks how models are registered and removed and how the models folder is chosen, using real
 * folders and links in a temporary directory. Library gives each test an empty home, and the calls
 * under test keep their state in its config.json. Tests of refusals compare that file's text
 * before and after, so that a failed call is shown to change nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "library/registry.h"
#include "model_fixtures.h"
#include "platform/files.h"
#include "test_support.h"

namespace tarvinel::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Library {
  TempDir tmp;
  App app;
  Library() {
    app.Home = tmp / "home";
    fs::create_directories(app.Home);
  }
  // The raw text, so that even a rewrite with the same meaning but another layout would show up as
  // a change.
  std::string config() const { return testing::readFile(app.path("config.json")); }
};

TEST(Registry, AddsThroughLinksAndKeepsNamesToOneFolder) {
  Library lib;
  std::string real = testing::writeModelFolder(lib.tmp / "weights/Qwen3-4B");
  // Ends in the same folder name as the first, so both get the same default name and clash.
  std::string other = testing::writeModelFolder(lib.tmp / "elsewhere/Qwen3-4B");
  fs::create_directory_symlink(real, lib.tmp / "link");

  // An empty name takes the folder's own name after the link is resolved: "Qwen3-4B", not "link".
  ASSERT_TRUE(AddModel(lib.app, lib.tmp / "link", ""));
  ASSERT_TRUE(AddModel(lib.app, real, ""));  // the same folder again: still one entry
  auto models = Models(lib.app);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Name, "Qwen3-4B");
  EXPECT_EQ((*models)[0].Path, real);
  EXPECT_EQ((*models)[0].Type, "qwen3");

  const std::string before = lib.config();
  auto clash = AddModel(lib.app, other, "");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "model name Qwen3-4B already refers to another directory");
  EXPECT_EQ(lib.config(), before);

  ASSERT_TRUE(AddModel(lib.app, real, "qwen3:4b"));  // a second name for the same folder
  models = Models(lib.app);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].Name, "Qwen3-4B");
  EXPECT_EQ((*models)[1].Path, real);
}

TEST(Registry, RefusedFoldersWriteNothing) {
  Library lib;
  std::string dir = testing::writeModelFolder(lib.tmp / "bad", {.tokenizer = false});
  auto s = AddModel(lib.app, dir, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "model directory needs tokenizer.json");
  EXPECT_FALSE(fs::exists(lib.app.path("config.json")));
  EXPECT_TRUE(Models(lib.app)->empty());
}

TEST(Registry, RemoveUnregistersExactNamesAndKeepsFiles) {
  Library lib;
  std::string dir = testing::writeModelFolder(lib.tmp / "m");
  ASSERT_TRUE(AddModel(lib.app, dir, "qwen3-0.6b"));
  const std::string before = lib.config();
  // Both spellings would share the folder qwen3-0.6b, but the registry compares names exactly and
  // does not treat them as one.
  auto missing = RemoveModel(lib.app, "qwen3:0.6b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errorCode(missing.error()), "model_not_registered");
  EXPECT_EQ(missing.error().text(), "model \"qwen3:0.6b\" is not registered");
  EXPECT_EQ(lib.config(), before);

  ASSERT_TRUE(RemoveModel(lib.app, "qwen3-0.6b"));
  EXPECT_TRUE(Models(lib.app)->empty());
  EXPECT_TRUE(fs::exists(dir + "/model.safetensors"));
}

TEST(ModelsFolder, DefaultsAndDestinations) {
  Library lib;
  EXPECT_EQ(*ModelsDirectory(lib.app), lib.app.Home + "/models");
  // ModelsDir is empty in a new Config, which selects the models folder under Home.
  Config config;
  EXPECT_EQ(modelDestination(lib.app, config, "qwen3:0.6b"), lib.app.Home + "/models/qwen3-0.6b");
  config.ModelsDir = "/Volumes/X/Models";
  EXPECT_EQ(modelDestination(lib.app, config, "a:b:c"), "/Volumes/X/Models/a-b-c");
}

TEST(ModelsFolder, SetExpandsTildeCreatesAndResolves) {
  Library lib;
  lib.app.UserHome = lib.tmp / "user";
  fs::create_directories(lib.tmp / "user");
  fs::create_directory_symlink(lib.tmp / "user", lib.tmp / "userlink");

  ASSERT_TRUE(SetModelsDirectory(lib.app, "~"));
  EXPECT_EQ(*ModelsDirectory(lib.app), lib.tmp / "user");

  // Spaces around the path are trimmed before the tilde is expanded; otherwise " ~" would not be
  // seen as the home folder.
  ASSERT_TRUE(SetModelsDirectory(lib.app, " ~/Models "));
  EXPECT_EQ(*ModelsDirectory(lib.app), lib.tmp / "user/Models");
  EXPECT_EQ(testing::fileMode(lib.tmp / "user/Models"), 0700u);

  // Neither "new" nor "deeper" exists yet, so the missing levels are created as well as the link
  // resolved.
  ASSERT_TRUE(SetModelsDirectory(lib.app, lib.tmp / "userlink/new/deeper"));
  EXPECT_EQ(*ModelsDirectory(lib.app), lib.tmp / "user/new/deeper");                     // stored resolved
  EXPECT_EQ(testing::listDir(lib.tmp / "user/new/deeper"), std::vector<std::string>{});  // probe removed
}

TEST(ModelsFolder, SetRefusesBlankBusyAndUnwritable) {
  Library lib;
  ASSERT_TRUE(SetModelsDirectory(lib.app, lib.tmp / "first"));
  const std::string before = lib.config();

  EXPECT_EQ(SetModelsDirectory(lib.app, " \t ").error().text(), "enter a models directory");
  {
    // The block ends the life of held, so the lock is gone before the next call and cannot hide
    // that call's own error.
    auto held = platform::lockFile(lib.app.path("download.lock"));
    ASSERT_TRUE(held);
    EXPECT_EQ(SetModelsDirectory(lib.app, lib.tmp / "second").error().text(),
              "another tarvinel operation is active (download.lock)");
  }
  // A folder that refuses new files even to root.
  auto s = SetModelsDirectory(lib.app, "/proc/self");
  ASSERT_FALSE(s);
  // /proc/self is a link to a folder named after the process id, which differs on each run, so
  // only the text before it is compared.
  EXPECT_EQ(s.error().text().rfind("models directory is not writable: open /proc/", 0), 0u) << s.error().text();
  // Covers all three refusals: the folder set first is still the one in use.
  EXPECT_EQ(lib.config(), before);
}

}  // namespace
}  // namespace tarvinel::library
