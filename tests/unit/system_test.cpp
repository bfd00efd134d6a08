/*
 * Checks the facts gathered about the host and the verdicts drawn from them. Version comparison,
 * the search for Metal in a JSON report and the two platform gates are fed literal tables and
 * hand-built System values. The detect() cases instead build a simulated Mac in a temporary folder
 * and name it in TARVINEL_SIMULATED_MACOS, which has to be set before detect() is called.
 */
#include <gtest/gtest.h>

#include <thread>

#include "system/system.h"
#include "test_support.h"

namespace tarvinel::system {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(VersionAtLeast, DottedComparison) {
  // Absent parts count as zero, so "15" satisfies "15.0", and parts compare as numbers, so "9" is
  // below "10". An empty string on either side is false. A part that is not a number refuses the
  // version in second place ("15.x") but not in fourth ("15.0.0.x").
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"15.0", "15.0", true}, {"15.0.0", "15.0", true}, {"15", "15.0", true},           {"15.0.1", "15.0", true},
      {"26.0", "15.0", true}, {"15.1", "15.0", true},   {"14.7.1", "15.0", false},      {"15.x", "15.0", false},
      {"", "15.0", false},    {"15.0", "", false},      {"15.0.0.9", "15.0.0.1", true}, {"15.0.0.x", "15.0", true},
      {"9", "10", false},     {"15..1", "15.0", false}, {"15.-1", "15.0", false},
  };
  for (const auto& [v, min, want] : cases) EXPECT_EQ(versionAtLeast(v, min), want) << v << " >= " << min;
}

TEST(HasMetal, SearchesTheWholeReport) {
  // A match takes a key that names Metal, at any depth and in either case, and a non-empty string
  // value that is not a denial. Under such a key, true or an object does not count.
  const std::pair<std::string, bool> cases[] = {
      {R"({"SPDisplaysDataType":[{"spdisplays_mtlgpufamilysupport":"spdisplays_metal3"}]})", true},
      {R"({"a":{"b":[{"Metal Support":"Metal 3"}]}})", true},
      {R"({"SPDisplaysDataType":[{"spdisplays_metal":"spdisplays_metal3"}]})", true},
      {R"({"SPDisplaysDataType":[{"spdisplays_metal":"Not Supported"}]})", false},
      {R"({"SPDisplaysDataType":[{"spdisplays_mtlgpufamilysupport":"spdisplays_no"}]})", false},
      {R"({"metal":"NO"})", false},
      {R"({"metal":"notsupported"})", false},
      {R"({"metal":""})", false},
      {R"({"metal":true})", false},
      {R"({"gpu":"metal"})", false},  // the name must mention Metal, not only the value
      {R"({"metal":{"family":"x"}})", false},
      {R"({"x":{"metalFamily":"spdisplays_metal2"}})", true},
      {R"([])", false},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parseJSON(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(hasMetal(*parsed), want) << text;
  }
}

TEST(Compatibility, RequireMacAndInstallPlatform) {
  System ok{"darwin", "arm64", "15.1"};
  ok.Supported = true;
  EXPECT_TRUE(requireMac(ok));
  System bad{"darwin", "amd64", "14.7.1"};
  bad.Issues = {"First issue.", "Second issue."};
  // The refusal is the Issues in their order, joined by a space.
  EXPECT_EQ(requireMac(bad).error().text(), "First issue. Second issue.");

  EXPECT_TRUE(requireInstallPlatform(ok));
  EXPECT_EQ(requireInstallPlatform(System{"darwin", "arm64", "14.7.1"}).error().text(),
            "runtime installation requires macOS 15 or later");
  EXPECT_EQ(requireInstallPlatform(System{"darwin", "amd64", "15.1"}).error().text(),
            "runtime installation requires an Apple Silicon Mac");
  // With both the system and the version unfit, the message is about the Mac, so that check comes
  // before the version's.
  EXPECT_EQ(requireInstallPlatform(System{"linux", "arm64", ""}).error().text(),
            "runtime installation requires an Apple Silicon Mac");
}

TEST(Detect, ACancelledCallerStopsWaitingForTheTools) {
  TempDir tmp;
  std::string mac = testing::makeMac(tmp / "mac", {"--profiler-delay", "30"});
  testing::ScopedEnv sim("TARVINEL_SIMULATED_MACOS", mac);
  Context ctx;
  // detect() blocks this thread, so the cancel has to come from another one.
  std::thread interrupt([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  System s = detect(ctx, tmp.path());
  auto took = Clock::now() - start;
  // Joined before the checks: the thread holds ctx by reference, and destroying a joinable
  // std::thread ends the process.
  interrupt.join();
  EXPECT_LT(took, kToolTimeLimit - 1s) << "detection waited for the tools' own limit";
  EXPECT_FALSE(s.Metal);
}

TEST(Detect, SlowGraphicsReportIsCutAtTheSharedLimit) {
  TempDir tmp;
  std::string mac = testing::makeMac(tmp / "mac", {"--profiler-delay", "30"});
  testing::ScopedEnv sim("TARVINEL_SIMULATED_MACOS", mac);
  auto start = Clock::now();
  System s = detect(Context(), tmp.path(), 500ms);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(s.Metal);
  EXPECT_EQ(s.Version, "15.1");  // the quick tools ran before the limit
  // A report cut short reads as unconfirmed, not as a Mac without Metal.
  EXPECT_EQ(s.Issues,
            std::vector<std::string>{"Could not confirm Metal support. Run tarvinel doctor again before serving."});
}

TEST(Detect, MissingToolsLeaveFactsEmpty) {
  TempDir tmp;
  std::string mac = testing::makeMac(tmp / "mac", {"--without", "sysctl", "--without", "sw_vers"});
  testing::ScopedEnv sim("TARVINEL_SIMULATED_MACOS", mac);
  System s = detect(Context(), tmp.path());
  EXPECT_EQ(s.OS, "darwin");
  EXPECT_EQ(s.MemoryBytes, 0u);
  EXPECT_EQ(s.Chip, "");
  EXPECT_TRUE(s.Metal);
  EXPECT_GT(s.FreeDiskBytes, 0u);
  // Unknown facts count against the machine: the absent version is judged too old, as
  // versionAtLeast does with an empty string.
  EXPECT_EQ(s.Issues, (std::vector<std::string>{"An Apple Silicon Mac is required; Intel Macs are not supported.",
                                                "The current Metal kernels require macOS 15 or later."}));
  // An empty chip is left out of the JSON, key and all.
  EXPECT_EQ(encodeJSON(toJSON(s)).find("\"chip\""), std::string::npos);
}

}  // namespace
}  // namespace tarvinel::system
