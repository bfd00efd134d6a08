// The remembered folder sizes: walked once, then read from sizes.json while a folder's stamp
// holds, whichever way the file is read.
#include "library/sizes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "test_support.h"

namespace tarvinel::library {
namespace {

using testing::TempDir;

TEST(FolderSizes, AreRememberedAgainstEachFoldersStamp) {
  TempDir tmp;
  App app;
  app.Home = tmp / "home";
  std::filesystem::create_directories(app.Home);
  testing::writeFile(tmp / "a/x", std::string(100, 'x'));
  testing::writeFile(tmp / "a/sub/y", std::string(20, 'y'));
  testing::writeFile(tmp / "b/z", std::string(7, 'z'));
  const std::vector<std::string> folders = {tmp / "a", tmp / "b", tmp / "gone"};
  using Sizes = std::vector<std::optional<std::int64_t>>;
  EXPECT_EQ(folderSizes(app, folders), (Sizes{120, 7, std::nullopt}));

  // What was written is what the next call believes while the stamps hold: a figure changed by
  // hand shows through, in the file's own form and in any other the whole reading takes.
  const std::string file = tmp / "home/sizes.json";
  auto written = parseJSON(testing::readFile(file));
  ASSERT_TRUE(written);
  Json& a = (*written)["folders"][tmp / "a"];
  a["bytes"] = 999;
  testing::writeFile(file, encodeJSON(*written));
  EXPECT_EQ(folderSizes(app, folders), (Sizes{999, 7, std::nullopt}));
  a["note"] = "kept";
  testing::writeFile(file, encodeJSON(*written, false));
  EXPECT_EQ(folderSizes(app, folders), (Sizes{999, 7, std::nullopt}));

  // A stamp that no longer matches, or a file that does not parse: walked again.
  a["stamp"][1] = a["stamp"][1].get<std::uint64_t>() + 1;
  testing::writeFile(file, encodeJSON(*written));
  EXPECT_EQ(folderSizes(app, folders), (Sizes{120, 7, std::nullopt}));
  testing::writeFile(file, "{\"folders\":");
  EXPECT_EQ(folderSizes(app, folders), (Sizes{120, 7, std::nullopt}));
}

}  // namespace
}  // namespace tarvinel::library
