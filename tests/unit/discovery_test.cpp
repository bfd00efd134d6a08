/*
 * Exercises how models are located on disk and registered: a name is derived from a folder path,
 * the usual root folders are listed, the roots are walked, and the finds are added to the
 * registry. The walk and the registration run on real folder trees in a temporary directory,
 * because their results depend on symlinks, hidden folders and depth. Names and paths are compared
 * exactly, in the order returned.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "library/discovery.h"
#include "library/registry.h"
#include "model_fixtures.h"
#include "test_support.h"

namespace tarvinel::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DiscoveryName, HubSnapshotsAndCharacterReplacement) {
  // A path below a snapshots folder takes its name from the folder above it, minus the models
  // prefix and the revision; elsewhere the last component is used. Replacement goes by character,
  // not by byte: the accented letter, the space and the two three-byte characters give four
  // dashes, while each byte that is not valid UTF-8 gives one. A folder that is itself called
  // snapshots keeps that name.
  const std::pair<std::string, std::string> cases[] = {
      {"/c/hub/models--Qwen--Qwen3-0.6B/snapshots/abc123", "qwen3:0.6b"},
      {"/c/hub/models--Qwen--Qwen3-8B/snapshots/abc123", "Qwen-Qwen3-8B"},
      {"/c/hub/models--mlx-community--Qwen3-4B-4bit/snapshots/abc123", "mlx-community-Qwen3-4B-4bit"},
      {"/c/hub/weird--org--name/snapshots/r", "weird-org-name"},
      {"/m/lmstudio-community/Qwen3-8B-MLX-4bit", "Qwen3-8B-MLX-4bit"},
      {"/Models/My Model (new)", "My-Model--new-"},
      {"/Models/caf\xc3\xa9 \xe6\xa8\xa1\xe5\x9e\x8b", "caf----"},
      {"/Models/bad\xff\xfe", "bad--"},
      {"/Models/snapshots", "snapshots"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(discoveryName(path), want) << path;
}

TEST(CommonModelRoots, OrderAndEnvironment) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so assigning a new map below changes what the second call sees. The
  // count check keeps a lookup from inserting an empty entry.
  auto getenv = [&](std::string_view k) { return env.count(std::string(k)) ? env[std::string(k)] : ""; };
  auto roots = commonModelRoots("/u", getenv);
  ASSERT_GE(roots.size(), 17u);
  EXPECT_EQ(roots[0], "/u/.cache/huggingface/hub");
  // The first root follows XDG_CACHE_HOME and falls back to the home cache, so without that
  // variable the first two roots are the same folder. The list may hold repeats; the walk has to
  // cope with them.
  EXPECT_EQ(roots[1], "/u/.cache/huggingface/hub");
  EXPECT_EQ(roots[4], "/u/Models");
  EXPECT_EQ(roots[11], "/u/Library/Application Support/LM Studio/models");
  EXPECT_EQ(roots[16], "/usr/local/share/models");

  env = {{"XDG_CACHE_HOME", "/x"},
         {"HF_HOME", "/hf"},
         {"HF_HUB_CACHE", "/hc"},
         {"TRANSFORMERS_CACHE", "/tc"},
         {"TARVINEL_MODELS_DIR", "rel/dir"}};
  roots = commonModelRoots("/u", getenv);
  EXPECT_EQ(roots[0], "/x/huggingface/hub");
  // The seventeen fixed roots take indexes 0 to 16, and those from the environment follow in this
  // order. Only HF_HOME gets a hub subfolder added, and a relative folder stays relative.
  std::vector<std::string> tail(roots.begin() + 17, roots.begin() + 21);
  EXPECT_EQ(tail, (std::vector<std::string>{"/hf/hub", "/hc", "/tc", "rel/dir"}));
}

// A tree with every case the walk must get right.
struct Caches {
  TempDir tmp;
  // Both paths are built from tmp, so tmp must stay declared before them.
  std::string hub = tmp / "hub";
  std::string models = tmp / "Models";

  Caches() {
    testing::writeModelFolder(hub + "/models--Qwen--Qwen3-0.6B/snapshots/rev1");
    testing::writeModelFolder(hub + "/models--Qwen--Qwen3-8B/snapshots/rev2", {.shards = 2});
    testing::writeModelFolder(hub + "/models--Qwen--Qwen3-8B/blobs/stray");  // the content store
    testing::writeModelFolder(models + "/1/2/3/4/5/six");                    // depth 6: found
    testing::writeModelFolder(models + "/1/2/3/4/5/6/seven");                // depth 7: not
    // This outer model is not among the expected finds, yet the walk goes on below it and reports
    // inner. Below found, by contrast, the walk stops.
    testing::writeModelFolder(models + "/outer", {.type = "llama"});
    testing::writeModelFolder(models + "/outer/inner", {.type = "gemma4"});
    testing::writeModelFolder(models + "/found/nested-inside-model");  // not searched
    testing::writeModelFolder(models + "/found");
    testing::writeModelFolder(models + "/.hidden/m");
    testing::writeModelFolder(models + "/node_modules/m");
    testing::writeModelFolder(tmp / "elsewhere/target");
    // The linked folder is reported under its target's path, not the link's. The other links lead
    // nowhere, back to an ancestor, or to themselves; none may add a find or keep the walk from
    // ending.
    fs::create_directory_symlink(tmp / "elsewhere/target", models + "/linked");
    fs::create_directory_symlink(tmp / "nowhere", models + "/dangling");
    fs::create_directory_symlink(models, models + "/1/loop");
    fs::create_symlink("self", models + "/self");
  }
};

TEST(DiscoverModels, WalksCachesWithinTheLimits) {
  Caches c;
  // The hub is given twice and one root does not exist: the first must not double the finds, the
  // second must not fail the call.
  auto found = discoverModels({c.hub, c.models, c.hub, c.tmp / "missing"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : found) got.emplace_back(m.Name, m.Path);
  std::vector<std::pair<std::string, std::string>> want = {
      {"six", c.models + "/1/2/3/4/5/six"},
      {"found", c.models + "/found"},
      {"inner", c.models + "/outer/inner"},
      {"target", c.tmp / "elsewhere/target"},
      {"qwen3:0.6b", c.hub + "/models--Qwen--Qwen3-0.6B/snapshots/rev1"},
      {"Qwen-Qwen3-8B", c.hub + "/models--Qwen--Qwen3-8B/snapshots/rev2"},
  };
  // Only the expected list is sorted, so discoverModels itself has to return its finds ordered by
  // path.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_EQ(got, want);
  auto inner = std::find_if(found.begin(), found.end(), [](const Model& m) { return m.Name == "inner"; });
  ASSERT_NE(inner, found.end());
  EXPECT_EQ(inner->Type, "gemma4");
  EXPECT_TRUE(discoverModels({}).empty());
}

TEST(ImportDiscovered, RegistersOnceWithNumberedNames) {
  TempDir tmp;
  App app;
  app.Home = tmp / "home";
  fs::create_directories(app.Home);
  std::string taken = testing::writeModelFolder(tmp / "c/Qwen-Qwen3-8B");
  ASSERT_TRUE(AddModel(app, taken, ""));
  std::string a = testing::writeModelFolder(tmp / "a/x");
  std::string b = testing::writeModelFolder(tmp / "b/x");
  // All three finds want the same name. The third is skipped because its path is already
  // registered; a gets suffix 2 since the plain name is taken, and b gets 3 since a has just used
  // 2.
  std::vector<Model> found = {
      {"Qwen-Qwen3-8B", a, "qwen3"}, {"Qwen-Qwen3-8B", b, "qwen3"}, {"Qwen-Qwen3-8B", taken, "qwen3"}};

  auto added = registerFound(app, found);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 2u);
  EXPECT_EQ((*added)[0].Name, "Qwen-Qwen3-8B-2");
  EXPECT_EQ((*added)[0].Path, a);
  EXPECT_EQ((*added)[1].Name, "Qwen-Qwen3-8B-3");
  EXPECT_EQ((*added)[1].Path, b);

  // A second run finds all three paths registered and adds nothing, so the count stays at three:
  // taken, a and b.
  auto again = registerFound(app, found);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Models(app)->size(), 3u);
}

}  // namespace
}  // namespace tarvinel::library
