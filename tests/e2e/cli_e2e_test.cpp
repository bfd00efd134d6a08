// The built program in a throw-away home: entry, settings, error reports and state.
#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using testing::runTarvinel;
using testing::TempDir;

TEST(EntryE2E, VersionLineCarriesTheCommitId) {
  TempDir tmp;
  auto r = runTarvinel({"--version"}, tmp.path(), {{"TARVINEL_HOME", tmp / "home"}});
  EXPECT_EQ(r.exitCode, 0);
  // regex_match has to cover the whole output, so anything before or after the line, or an id that
  // is not seven lower-case hex digits, fails.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("tarvinel version [0-9a-f]{7}\n"))) << r.out;
}

TEST(EntryE2E, RelativeHomeIsMadeAbsoluteAndPrivate) {
  TempDir tmp;
  // The last argument is the directory the program starts in, and the relative home is resolved
  // against it. Both folders, the parent included, are new and must be closed to other users.
  auto r = runTarvinel({"state"}, tmp.path(), {{"TARVINEL_HOME", "rel/dir"}}, tmp.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto state = parseJSON(r.out);
  ASSERT_TRUE(state) << r.out;
  EXPECT_EQ((*state)["home"], tmp / "rel/dir");
  EXPECT_EQ((*state)["models_dir"], tmp / "rel/dir/models");
  EXPECT_EQ((*state)["runtime"], "");
  EXPECT_EQ(testing::fileMode(tmp / "rel/dir"), 0700u);
  EXPECT_EQ(testing::fileMode(tmp / "rel"), 0700u);
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(EntryE2E, DefaultHomeIsUnderTheUsersLibrary) {
  TempDir tmp;
  // With TARVINEL_HOME unset, the home is worked out from the user's own folder, which is the
  // second argument.
  auto r = runTarvinel({"state"}, tmp.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ((*parseJSON(r.out))["home"], tmp / "Library/Application Support/Tarvinel");
}

TEST(EntryE2E, SettingsAreCheckedBeforeAnyHandler) {
  TempDir tmp;
  // A plain file where a folder is needed: no home can be made below it, which the last case
  // relies on.
  testing::writeFile(tmp / "file", "x");
  const std::string kHTTPS = "HTTPS is required (HTTP is allowed only on loopback for development)";
  // Over plain HTTP only a loopback address written as a number passes; the name localhost is
  // refused like a remote host. HTTPS alone is not enough either: a user and password in the URL,
  // or no host at all, make it invalid. An empty TARVINEL_HF_URL is accepted.
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;  // empty: state succeeds
  } cases[] = {
      {{{"TARVINEL_API_URL", "http://127.0.0.1:9000"}}, ""},
      {{{"TARVINEL_API_URL", "http://[::1]:9000/api"}}, ""},
      {{{"TARVINEL_HF_URL", ""}}, ""},
      {{{"TARVINEL_HF_URL", "http://127.0.0.1:9001"}}, ""},
      {{{"TARVINEL_API_URL", "http://localhost:9000"}}, kHTTPS},
      {{{"TARVINEL_API_URL", "http://192.168.1.10"}}, kHTTPS},
      {{{"TARVINEL_HF_URL", "http://localhost"}}, kHTTPS},
      {{{"TARVINEL_API_URL", "https://user:pw@releases.example.com"}}, "invalid download/API URL"},
      {{{"TARVINEL_HF_URL", "https://"}}, "invalid download/API URL"},
      {{{"TARVINEL_HOME", tmp / "file/home"}}, "mkdir " + tmp / "file" + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // The URL cases get a usable home, so that only the URL can make them fail; the last case
    // brings its own.
    if (!env.count("TARVINEL_HOME")) env["TARVINEL_HOME"] = tmp / "home";
    auto r = runTarvinel({"state"}, tmp.path(), env);
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");  // the handler never ran
    EXPECT_EQ(r.err, "tarvinel: " + c.err + "\n");
  }
}

TEST(EntryE2E, JSONErrorReportOnlyForExactlyJson) {
  TempDir tmp;
  // The localhost URL is there to make state fail in a known way; the two runs differ only in
  // TARVINEL_ERRORS.
  std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "home"}, {"TARVINEL_API_URL", "http://localhost"}};
  env["TARVINEL_ERRORS"] = "json";
  auto json = runTarvinel({"state"}, tmp.path(), env);
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.err,
            "{\"error\":{\"code\":\"error\",\"message\":\"HTTPS is required (HTTP is allowed only on loopback for "
            "development)\"}}\n");
  // The value is compared with its case: "JSON" counts as any other value and gives the plain
  // line.
  env["TARVINEL_ERRORS"] = "JSON";
  auto text = runTarvinel({"state"}, tmp.path(), env);
  EXPECT_EQ(text.err, "tarvinel: HTTPS is required (HTTP is allowed only on loopback for development)\n");
}

TEST(EntryE2E, ParserFailuresTakeTheSameRoad) {
  TempDir tmp;
  std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "home"}};
  // The whole of stderr is compared, blank lines included. A suggestion appears only when a known
  // name is close: "stats" is one letter from both "state" and "status" and gets the two, "--frob"
  // is near nothing and gets none.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"state", "extra"}, "tarvinel: unknown command \"extra\" for \"tarvinel state\"\n"},
      {{"doctor", "--jsn"}, "tarvinel: unknown flag: --jsn\n\nDid you mean this?\n\t--json\n\n"},
      {{"doctor", "--frob"}, "tarvinel: unknown flag: --frob\n"},
      {{"models", "remvoe", "x"},
       "tarvinel: unknown command \"remvoe\" for \"tarvinel models\"\n\nDid you mean this?\n\tremove\n\n"},
      {{"frobnicate"}, "tarvinel: unknown command \"frobnicate\" for \"tarvinel\"\n"},
      {{"stats"}, "tarvinel: unknown command \"stats\" for \"tarvinel\"\n\nDid you mean this?\n\tstate\n\tstatus\n\n"},
  };
  for (const auto& [args, want] : cases) {
    auto r = runTarvinel(args, tmp.path(), env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, want);
  }
}

TEST(EntryE2E, DemoSkipsTheHomeAndSettings) {
  TempDir tmp;
  testing::writeFile(tmp / "file", "x");
  // Both settings are bad on purpose, so any command that looked at either would report it instead
  // of the missing terminal.
  std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "file/home"},
                                         {"TARVINEL_API_URL", "http://localhost"}};
  // Without a terminal the preview cannot open, but it gets that far: no home was resolved and
  // no setting was checked.
  env["TARVINEL_PREVIEW_HOME"] = tmp / "preview";
  auto demo = runTarvinel({"demo"}, tmp.path(), env);
  EXPECT_EQ(demo.err, "tarvinel: open terminal: no terminal available\n");
  EXPECT_EQ(demo.out, "");
  // The same environment with state shows that the settings really are bad. It reports the home
  // and not the URL, so the home is resolved first.
  auto state = runTarvinel({"state"}, tmp.path(), env);
  EXPECT_EQ(state.err, "tarvinel: mkdir " + tmp / "file" + ": not a directory\n");
}

TEST(EntryE2E, NoCommandWithoutATerminalPrintsTheRootHelp) {
  TempDir tmp;
  auto r = runTarvinel({}, tmp.path(), {{"TARVINEL_HOME", tmp / "home"}});
  EXPECT_EQ(r.exitCode, 0);
  // rfind with position 0 can match only at the very start, so this checks how the output begins
  // without fixing the rest.
  EXPECT_EQ(r.out.rfind("Local model serving for Apple Silicon\n\nWith no command, on a terminal, tarvinel opens the "
                        "dashboard (tarvinel demo previews it offline).\n\nUsage:\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("doctor"), std::string::npos);
}

TEST(EntryE2E, StateAnswersOverABrokenConfiguration) {
  TempDir tmp;
  testing::writeFile(tmp / "home/config.json", "{not json");
  auto r = runTarvinel({"state"}, tmp.path(), {{"TARVINEL_HOME", tmp / "home"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto state = parseJSON(r.out);
  ASSERT_TRUE(state);
  // Here models_dir is empty as well, where a home without a configuration file gives its models
  // folder: state leaves out what it cannot read instead of falling back to the default.
  EXPECT_EQ((*state)["runtime"], "");
  EXPECT_EQ((*state)["models_dir"], "");
  // The broken file must stay as it was, so that the user can still repair it.
  EXPECT_EQ(testing::readFile(tmp / "home/config.json"), "{not json");
}

}  // namespace
}  // namespace tarvinel
