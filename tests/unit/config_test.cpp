/*
 * Exercises reading, editing and caching of a JSON configuration file, each test in its own
 * temporary home folder. An edit takes a lock, reads the file, lets a callback change the record
 * and writes it back only if all of that succeeds. The tests compare exact bytes, so member order,
 * spacing and the final line break are part of what is checked. The state report and the cache are
 * then checked on top of the same file, including when it is missing or broken.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/build_info.h"
#include "home/config.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using testing::TempDir;

// Points the home at the temporary folder, so reads and edits use the config.json that the tests
// write there directly.
App appIn(const TempDir& tmp) {
  App app;
  app.Home = tmp.path();
  return app;
}

TEST(Config, MissingOrEmptyFileIsAnEmptyConfiguration) {
  TempDir tmp;
  App app = appIn(tmp);
  // A missing file is a normal start and not an error.
  auto none = readConfig(app);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Models.empty());

  testing::writeFile(tmp / "config.json", "{}");
  auto empty = readConfig(app);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ModelsDir.empty());
  // The next edit writes an empty registry and leaves the empty members out.
  ASSERT_TRUE(editConfig(app, [](Config&) -> Result<void> { return {}; }));
  EXPECT_EQ(testing::readFile(tmp / "config.json"), "{\n  \"models\": {}\n}\n");
}

TEST(Config, RoundTripKeepsOrderDropsUnknownMembersAndFixesTheMode) {
  TempDir tmp;
  App app = appIn(tmp);
  // The input is out of order on purpose: the save puts models_dir before runtime and drops
  // "extra".
  testing::writeFile(tmp / "config.json", R"({"extra": 1, "runtime": "abc", "models": null, "models_dir": "/m"})");
  // Sets the wider mode explicitly, so the later check for 0600 proves that the edit narrowed it,
  // whatever the umask is.
  ASSERT_EQ(::chmod((tmp / "config.json").c_str(), 0644), 0);
  ASSERT_TRUE(editConfig(app, [](Config& c) -> Result<void> {
    EXPECT_TRUE(c.Models.empty());
    // Added out of order to show that the file is sorted by name. Comparison is by byte, so
    // "Alpha" comes before "alpha", and the two stay separate models.
    c.Models["zeta"] = Model{"zeta", "/z", "gemma4"};
    c.Models["Alpha"] = Model{"Alpha", "/a", "qwen3"};
    c.Models["alpha"] = Model{"alpha", "/b", "qwen3"};
    return {};
  }));
  EXPECT_EQ(testing::readFile(tmp / "config.json"),
            "{\n"
            "  \"models_dir\": \"/m\",\n"
            "  \"runtime\": \"abc\",\n"
            "  \"models\": {\n"
            "    \"Alpha\": {\n      \"name\": \"Alpha\",\n      \"path\": \"/a\",\n      \"type\": \"qwen3\"\n    },\n"
            "    \"alpha\": {\n      \"name\": \"alpha\",\n      \"path\": \"/b\",\n      \"type\": \"qwen3\"\n    },\n"
            "    \"zeta\": {\n      \"name\": \"zeta\",\n      \"path\": \"/z\",\n      \"type\": \"gemma4\"\n    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(testing::fileMode(tmp / "config.json"), 0600u);
  auto back = readConfig(app);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Models.size(), 3u);
  EXPECT_EQ(back->Models["zeta"].Type, "gemma4");
}

// The one-pass reading of the file this program writes, and the whole reading of anything else,
// give the same record or the same error.
TEST(Config, EveryFileReadsAsTheWholeReadingReadsIt) {
  TempDir tmp;
  App app = appIn(tmp);
  const char* texts[] = {
      R"({"models_dir":"/m","runtime":"v1","models":{"a":{"name":"a","path":"/m/a","type":"qwen3"},
          "b":{"name":"b","path":"/m/b","type":null}}})",
      R"(null)",
      R"({"models":null,"runtime":null})",
      R"({"models":{"a":null}})",
      // Given twice: the last value, a second "models" in place of the first.
      R"({"runtime":"v1","runtime":"v2","models":{"z":{"name":"z"},"a":{"path":"/1"},"a":{"type":"t"}}})",
      R"({"models":{"a":{"name":"a"}},"models":{"b":{"name":"b"}}})",
      // What only the whole reading takes or explains.
      R"({"models":{"a":{"name":"a","path":"/m/\u003cx\u003e"}}})",
      R"({"models":{"a":{"name":"a","extra":[1,{"x":2}]}},"other":true})",
      R"({"models":{"a":{"name":7}}})",
      R"({"models":[]})",
      R"({"runtime":{}})",
      R"([])",
      R"({"models":{"a":{"name":"a"}})",
      "{\"runtime\":\"\xff\"}",
      R"({"models":{}} trailing)",
  };
  for (const char* text : texts) {
    testing::writeFile(tmp / "config.json", text);
    auto read = readConfig(app);
    auto parsed = parseJSON(text);
    // When the text does not parse, the parse error stands in for the result, so both kinds of
    // failure can be compared in the same way below.
    Result<Config> whole = parsed ? configFromJSON(*parsed) : fail(parsed.error());
    // Has to stop the test on a mismatch, since the next lines use the value or the error of both
    // results.
    ASSERT_EQ(read.has_value(), whole.has_value()) << text;
    if (read) {
      EXPECT_EQ(*read, *whole) << text;
    } else {
      // The file reader adds only this prefix; the rest of the message must be the same.
      EXPECT_EQ(read.error().text(), "read config: " + whole.error().text()) << text;
    }
  }
}

TEST(Config, FailedEditsLeaveTheBytes) {
  TempDir tmp;
  App app = appIn(tmp);
  // The uneven spacing is deliberate: a rewrite, even with the same values, would change these
  // bytes.
  const std::string original = "{\"runtime\": \"v1\",   \"models\": {}}";
  testing::writeFile(tmp / "config.json", original);

  auto refused = editConfig(app, [](Config& c) -> Result<void> {
    // The callback changes a record in memory, so this value is dropped when the callback then
    // fails.
    c.Runtime = "v2";
    return fail(Error("model is not servable"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "model is not servable");
  EXPECT_EQ(testing::readFile(tmp / "config.json"), original);

  // A second edit while one is in progress fails at once rather than waiting.
  auto nested = editConfig(
      app, [&](Config&) -> Result<void> { return editConfig(app, [](Config&) -> Result<void> { return {}; }); });
  ASSERT_FALSE(nested);
  // The inner edit finds the lock held by the outer one. Its error is returned by the outer
  // callback, so the outer edit fails with the same text and writes nothing either.
  EXPECT_EQ(nested.error().text(), "another tarvinel operation is active (config.lock)");
  EXPECT_EQ(testing::readFile(tmp / "config.json"), original);
  // The lock file stays behind after an edit, while no temporary file may remain.
  EXPECT_EQ(testing::listDir(tmp.path()), (std::vector<std::string>{"config.json", "config.lock"}));
}

TEST(Config, UnparseableFileFailsReadersBlocksEditsButNotState) {
  TempDir tmp;
  App app = appIn(tmp);
  // The expected texts are only beginnings of the messages. In the last row 60000 nested brackets
  // go far past the limit of 512, which must give an error and not exhaust the stack.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"models\": ", "read config: parse error"},
      {"{\"models\": []}", "read config: json: cannot unmarshal array"},
      {"{\"runtime\": 5}", "read config: json: cannot unmarshal number into member \"runtime\""},
      {"{\"models\": {\"a\": {\"path\": true}}}", "read config: json: cannot unmarshal boolean"},
      {"{\"models\": " + std::string(60000, '[') + std::string(60000, ']') + ", \"runtime\": \"x\"}",
       "read config: JSON nests deeper than 512 levels"},
  };
  for (const auto& [content, prefix] : cases) {
    testing::writeFile(tmp / "config.json", content);
    auto read = readConfig(app);
    ASSERT_FALSE(read) << content;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(read.error().text().rfind(prefix, 0), 0u) << read.error().text();
    // An edit has to read the file first, so a broken file blocks it and is kept as it is, not
    // replaced by an empty registry.
    EXPECT_FALSE(editConfig(app, [](Config&) -> Result<void> { return {}; }));
    EXPECT_EQ(testing::readFile(tmp / "config.json"), content);

    // The word struct is needed because a function of the same name hides the type. The report
    // still gives home and version, but leaves the models folder empty instead of naming the
    // default one.
    struct State s = State(app);
    EXPECT_EQ(s.Home, tmp.path());
    EXPECT_EQ(s.Version, buildVersion());
    EXPECT_EQ(s.Runtime, "");
    EXPECT_EQ(s.ModelsDir, "");
  }
}

// The cache parses again exactly when the file changed: an edit (a new file renamed into
// place), a rewrite in place to another size, a removal; a broken file fails and is read again.
TEST(Config, CacheReadsAgainOnlyWhenTheFileChanged) {
  TempDir tmp;
  App app = appIn(tmp);
  ConfigCache cache(app);
  // The assertion inside returns from this lambda only, so a failed edit marks the test as failed
  // but the test goes on.
  auto add = [&](const std::string& name) {
    ASSERT_TRUE(editConfig(app, [&](Config& c) -> Result<void> {
      c.Models[name] = Model{name, "/m/" + name, "qwen3"};
      return {};
    }));
  };
  auto none = cache.read();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->config->Models.empty());
  // Absence counts as a state of its own, so a second look at a missing file keeps the version.
  auto again = cache.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, none->version) << "still no file";

  add("a");
  auto one = cache.read();
  ASSERT_TRUE(one);
  // A version only has to grow when the file changes; the tests rely on the order and not on exact
  // numbers.
  EXPECT_GT(one->version, none->version);
  EXPECT_EQ(one->config->Models.count("a"), 1u);
  auto same = cache.read();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, one->version);
  EXPECT_EQ(same->config, one->config) << "the same shared reading";

  add("b");
  auto two = cache.read();
  ASSERT_TRUE(two);
  EXPECT_GT(two->version, one->version);
  EXPECT_EQ(two->config->Models.size(), 2u);

  testing::writeFile(tmp / "config.json", "{\"models\": {");
  // A broken file must give an error, not the last good reading from the cache.
  EXPECT_FALSE(cache.read());
  testing::writeFile(tmp / "config.json", R"({"models_dir": "/elsewhere"})");
  auto fixed = cache.read();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->config->ModelsDir, "/elsewhere");
  // The models read earlier must be gone: a new reading replaces the old one and is not merged
  // into it.
  EXPECT_TRUE(fixed->config->Models.empty());

  std::filesystem::remove(tmp / "config.json");
  auto gone = cache.read();
  ASSERT_TRUE(gone);
  // Removal counts as one more change, so the version goes on rising and does not return to that
  // of the first empty reading.
  EXPECT_GT(gone->version, fixed->version);
  EXPECT_TRUE(gone->config->ModelsDir.empty());
}

TEST(Config, StateReportsTheEffectiveModelsFolder) {
  TempDir tmp;
  App app = appIn(tmp);
  // With no models_dir configured, the folder reported is "models" inside the home.
  EXPECT_EQ(State(app).ModelsDir, tmp / "models");
  ASSERT_TRUE(editConfig(app, [](Config& c) -> Result<void> {
    c.ModelsDir = "/Volumes/External/Models";
    c.Runtime = "1a2b3c4";
    return {};
  }));
  struct State s = State(app);
  EXPECT_EQ(s.ModelsDir, "/Volumes/External/Models");
  EXPECT_EQ(s.Runtime, "1a2b3c4");
  // The home path is pasted in unescaped, so this holds only while the temporary path has no
  // characters that JSON must escape.
  EXPECT_EQ(encodeJSON(toJSON(s)),
            "{\n  \"version\": \"" + std::string(buildVersion()) + "\",\n  \"home\": \"" + tmp.path() +
                "\",\n  \"runtime\": \"1a2b3c4\",\n  \"models_dir\": \"/Volumes/External/Models\"\n}");
}

}  // namespace
}  // namespace tarvinel
