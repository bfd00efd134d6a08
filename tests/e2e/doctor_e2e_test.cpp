// doctor on simulated Macs of every kind, and on this machine as it is.
#include <gtest/gtest.h>

#include "core/json.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using testing::runTarvinel;
using testing::TempDir;

// Runs the doctor command as a child process and compares its exit code, stdout and stderr with
// exact expectations, in plain text and with --json. The simulated tests build a Mac with makeMac
// and hand its path over through macEnv; the last one leaves that variable out, so the host itself
// is examined. Both forms must agree on the issues, but only the text form turns them into a
// failing exit code. These three strings are compared whole, so a change of wording in the program
// has to be made here too.
const std::string kIntel = "An Apple Silicon Mac is required; Intel Macs are not supported.";
const std::string kMacOS = "The current Metal kernels require macOS 15 or later.";
const std::string kMetal = "Could not confirm Metal support. Run tarvinel doctor again before serving.";

// Keeps the home inside the test's own temporary folder, so runs share no state; mac is the path
// that makeMac returned.
std::map<std::string, std::string> macEnv(const TempDir& tmp, const std::string& mac) {
  return {{"TARVINEL_HOME", tmp / "home"}, {"TARVINEL_SIMULATED_MACOS", mac}};
}

TEST(DoctorE2E, SupportedMacPassesInTextAndJSON) {
  TempDir tmp;
  std::string mac = testing::makeMac(tmp / "mac", {"--memory-gib", "16", "--chip", "Apple M3 Max"});
  auto text = runTarvinel({"doctor"}, tmp.path(), macEnv(tmp, mac));
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // rfind with position 0 matches only at the very start. The match stops before the free disk
  // figure, which varies by machine, and the next check resumes right after it.
  EXPECT_EQ(text.out.rfind("System: darwin 15.1 arm64\nChip: Apple M3 Max\nMemory: 16.0 GiB   Free disk: ", 0), 0u)
      << text.out;
  EXPECT_NE(text.out.find(" GiB\nMetal: true   Rosetta: false\n"), std::string::npos) << text.out;

  auto json = runTarvinel({"doctor", "--json"}, tmp.path(), macEnv(tmp, mac));
  EXPECT_EQ(json.exitCode, 0);
  auto s = parseJSON(json.out);
  ASSERT_TRUE(s) << json.out;
  EXPECT_EQ((*s)["supported"], true);
  // 16 GiB is 16 × 2^30 = 17179869184 bytes.
  EXPECT_EQ((*s)["memory_bytes"], 17179869184ULL);
  EXPECT_NE(json.out.find("\"issues\": []"), std::string::npos);
  std::vector<std::string> keys;
  // Collected into a vector rather than a set, so the order of the members is checked as well as
  // their names.
  for (const auto& [k, v] : s->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "version", "chip", "memory_bytes", "free_disk_bytes",
                                            "rosetta", "metal", "supported", "issues"}));
}

// Issues are expected in a fixed order: Intel, macOS, Metal. Rosetta alone raises none and still
// reports arm64, and a missing system_profiler reads the same as no Metal.
TEST(DoctorE2E, UnsupportedMacsGetTheirIssues) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> issues;
    std::string arch;
  } cases[] = {
      {{"--macos", "14.7.1"}, {kMacOS}, "arm64"},
      {{"--intel"}, {kIntel}, "amd64"},
      {{"--no-metal"}, {kMetal}, "arm64"},
      {{"--rosetta", "--macos", "26.0"}, {}, "arm64"},
      {{"--without", "system_profiler"}, {kMetal}, "arm64"},
      {{"--intel", "--macos", "14.7.1", "--no-metal"}, {kIntel, kMacOS, kMetal}, "amd64"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string mac = testing::makeMac(tmp / "mac", c.flags);
    auto json = runTarvinel({"doctor", "--json"}, tmp.path(), macEnv(tmp, mac));
    EXPECT_EQ(json.exitCode, 0) << json.err;  // --json succeeds whatever the facts say
    auto s = parseJSON(json.out);
    ASSERT_TRUE(s) << json.out;
    EXPECT_EQ((*s)["issues"].get<std::vector<std::string>>(), c.issues) << c.flags[0];
    EXPECT_EQ((*s)["arch"], c.arch);

    auto text = runTarvinel({"doctor"}, tmp.path(), macEnv(tmp, mac));
    std::string lines, joined;
    // Stdout ends with one issue per line, while stderr joins the same issues with single spaces
    // behind one "tarvinel: " prefix.
    for (const auto& i : c.issues) {
      lines += i + "\n";
      joined += (joined.empty() ? "" : " ") + i;
    }
    EXPECT_EQ(text.exitCode, c.issues.empty() ? 0 : 1);
    // With no issues, lines is empty and this compares two empty strings.
    EXPECT_EQ(text.out.substr(text.out.size() - lines.size()), lines);
    EXPECT_EQ(text.err, c.issues.empty() ? "" : "tarvinel: " + joined + "\n");
  }
}

TEST(DoctorE2E, SlowGraphicsReportIsBoundedByTheLimit) {
  TempDir tmp;
  std::string mac = testing::makeMac(tmp / "mac", {"--profiler-delay", "60"});
  auto start = std::chrono::steady_clock::now();
  auto r = runTarvinel({"doctor", "--json"}, tmp.path(), macEnv(tmp, mac));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0);
  // Well under the simulated delay of 60, so waiting for the whole report would fail here.
  EXPECT_LT(took, std::chrono::seconds(30));
  auto s = parseJSON(r.out);
  ASSERT_TRUE(s) << r.out;
  EXPECT_EQ((*s)["metal"], false);
  EXPECT_EQ((*s)["issues"].get<std::vector<std::string>>(), std::vector<std::string>{kMetal});
}

TEST(DoctorE2E, ThisLinuxMachineIsNotSupported) {
  TempDir tmp;
  // Without TARVINEL_SIMULATED_MACOS the real system is read, so this test passes only on a Linux
  // host.
  std::map<std::string, std::string> env{{"TARVINEL_HOME", tmp / "home"}};
  auto json = runTarvinel({"doctor", "--json"}, tmp.path(), env);
  EXPECT_EQ(json.exitCode, 0);
  auto s = parseJSON(json.out);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["os"], "linux");
  EXPECT_EQ((*s)["supported"], false);
  EXPECT_EQ(s->find("version"), s->end());  // empty members are left out

  auto text = runTarvinel({"doctor"}, tmp.path(), env);
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("Local serving currently supports Apple Silicon Macs only.\n"), std::string::npos);
  EXPECT_EQ(text.err, "tarvinel: Local serving currently supports Apple Silicon Macs only.\n");
}

}  // namespace
}  // namespace tarvinel
