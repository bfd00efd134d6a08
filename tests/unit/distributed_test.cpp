/*
 * Covers running one model as several ranks: reading an engine's answer about what it supports,
 * building each rank's command line and environment, and writing the hostfile a rank is pointed
 * to. Parsing and building are checked as plain values. Asking and starting use shell scripts as
 * engines, which record that they were called or print what they were given, so the tests see what
 * really reached the process.
 */
#include "server/distributed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "server/engine_process.h"
#include "test_support.h"

namespace tarvinel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineCapabilities, OnlyTheDistributedAnswerCounts) {
  struct Case {
    const char* output;
    EngineCapabilities want;
  };
  const EngineCapabilities ring{{"ring"}, {"pipeline", "tensor"}};
  // Only the first line of output is read: noise after it is ignored, while an empty line before
  // the answer voids it. Both lists must be present and hold strings alone, so one number among
  // the backends discards the whole answer, not just that entry.
  const Case cases[] = {
      {R"({"distributed":{"backends":["ring"],"modes":["pipeline","tensor"]}})", ring},
      {"{\"distributed\":{\"backends\":[\"ring\"],\"modes\":[\"pipeline\",\"tensor\"]},\"more\":1}\nnoise\n", ring},
      {R"({"distributed":{"backends":[],"modes":["pipeline"]}})", {{}, {"pipeline"}}},
      {R"({"distributed":{"backends":["ring"]}})", {}},
      {R"({"distributed":{"backends":["ring",3],"modes":["tensor"]}})", {}},
      {R"({"distributed":true})", {}},
      {R"({"other":{}})", {}},
      {"usage: tarvinel-engine --model PATH\n", {}},
      {"\n{\"distributed\":{\"backends\":[\"ring\"],\"modes\":[\"tensor\"]}}", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCapabilities(c.output), c.want) << c.output;
  }
  EXPECT_TRUE(ring.distributed());
  // Modes without a backend parse as given but do not count as distributed support.
  EXPECT_FALSE((EngineCapabilities{{}, {"pipeline"}}.distributed()));
}

// An engine that is a shell script: what it prints for --capabilities, and a line in calls for
// every time it was asked.
std::string scriptEngine(const testing::TempDir& tmp, const std::string& name, const std::string& body) {
  std::string path = tmp / name;
  // The call is recorded before the body runs, so a script that fails or sleeps leaves its line
  // too.
  testing::writeFile(path, "#!/bin/sh\necho asked >> '" + (tmp / (name + ".calls")) + "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(EngineCapabilities, AskedOncePerInstalledEngineAndAnythingElseIsOneMac) {
  testing::TempDir tmp;
  const std::string answer = R"({"distributed":{"backends":["ring"],"modes":["pipeline"]}})";
  std::string ring = scriptEngine(tmp, "ring", "echo '" + answer + "'");
  EXPECT_EQ(engineCapabilities(Context(), ring), (EngineCapabilities{{"ring"}, {"pipeline"}}));
  EXPECT_TRUE(engineCapabilities(Context(), ring).distributed());
  EXPECT_EQ(testing::readFile(tmp / "ring.calls"), "asked\n") << "the answer is kept";

  // A runtime installed over it is asked again.
  testing::writeFile(ring, "#!/bin/sh\necho asked >> '" + (tmp / "ring.calls") + "'\necho '{}'\nexit 0\n");
  // The new script sits at the same path, so an answer kept by path alone would still report the
  // ring. The second line in the calls file shows that the engine was run again.
  EXPECT_FALSE(engineCapabilities(Context(), ring).distributed());
  EXPECT_EQ(testing::readFile(tmp / "ring.calls"), "asked\nasked\n");

  EXPECT_FALSE(
      engineCapabilities(Context(), scriptEngine(tmp, "unknown", "echo 'unknown flag' >&2; exit 2")).distributed());
  // This script prints a valid answer and then exits with 1; the exit status alone is enough to
  // reject it.
  EXPECT_FALSE(
      engineCapabilities(Context(), scriptEngine(tmp, "failing", "echo '" + answer + "'; exit 1")).distributed());
  EXPECT_FALSE(engineCapabilities(Context(), scriptEngine(tmp, "garbage", "echo hello")).distributed());
  EXPECT_FALSE(engineCapabilities(Context(), tmp / "missing").distributed());

  // The limit is 300 ms against a sleep of 30 s, and the 5 s bound leaves room for a loaded
  // machine. The sleep is a child of the shell and inherits its output, so a caller that killed
  // just the shell and then read to the end would still wait it out.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      engineCapabilities(Context(), scriptEngine(tmp, "slow", "sleep 30; echo '" + answer + "'"), 300ms).distributed());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the slow engine is not waited for";
}

TEST(RankSpec, TheHeadAnswersHTTPAndEveryRankFindsItsRing) {
  ServeSpec serve;
  serve.Model = {"big-model", "/models/big", "qwen3"};
  serve.Port = 8123;
  serve.Context = 4096;
  serve.Batch = 8;
  serve.KVGB = 1.5;
  RankSpec head{serve, "pipeline", 0, "/home/clusters/c1/hostfile-rank0.json"};
  // Rank 0 keeps the complete single-engine command line, with the two distributed arguments added
  // at its end.
  std::vector<std::string> want = serve.args();
  want.insert(want.end(), {"--distributed", "pipeline"});
  EXPECT_EQ(head.args(), want);
  EXPECT_EQ(head.env(), (std::vector<std::string>{"MLX_RANK=0", "MLX_HOSTFILE=/home/clusters/c1/hostfile-rank0.json"}));

  RankSpec third{serve, "tensor", 2, "/home/clusters/c1/hostfile-rank2.json"};
  // The shared spec has a port, but a rank other than 0 is given none, as it answers no HTTP. The
  // model and the memory settings are passed to it like to the head.
  EXPECT_EQ(third.args(),
            (std::vector<std::string>{"--model", "/models/big", "--served-model-name", "big-model", "--max-model-len",
                                      "4096", "--max-batch", "8", "--kv-gb", "1.5", "--l2-gb", "0",
                                      "--default-temperature", "0", "--distributed", "tensor"}));
  EXPECT_EQ(third.env()[0], "MLX_RANK=2");
}

TEST(RankSpec, TheRankStartsWithItsCommandLineAndTheRingsVariablesAndItsHostfileGoesWithIt) {
  testing::TempDir tmp;
  ServeSpec serve;
  serve.Model = {"big-model", "/models/big", "qwen3"};
  serve.Engine = scriptEngine(tmp, "rank", "echo \"rank=$MLX_RANK hostfile=$MLX_HOSTFILE args=$*\"");
  serve.RuntimeDir = tmp / "runtime";
  serve.Port = 8123;
  ::setenv("MLX_RANK", "9", 1);
  const std::string log = tmp / "rank.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The hostfile has to be written before the start, since the engine is handed just its path. Its
  // folders do not exist yet; writeHostfile creates them.
  const std::string hostfile = tmp / "clusters/c1/hostfile-rank1.json";
  ASSERT_TRUE(writeHostfile(hostfile, {{"10.7.1.1:5000"}, {"10.7.1.2:5000"}}));
  auto engine = EngineProcess::start(RankSpec{serve, "pipeline", 1, hostfile}, fd, Context());
  ::close(fd);
  ::unsetenv("MLX_RANK");
  ASSERT_TRUE(engine) << engine.error().text();
  // The log is read after the exit, so the script's output is complete by then.
  ASSERT_TRUE((*engine)->exitWithin(5s));
  const std::string out = testing::readFile(log);
  // MLX_RANK was set to 9 in the test's own environment before the start; seeing 1 here proves
  // that the rank's value replaces an inherited one.
  EXPECT_NE(out.find("rank=1 hostfile=" + hostfile + " args=--model /models/big"), std::string::npos) << out;
  // Removal is polled for because it may come a little after the exit has been noticed.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(hostfile); }, 2000ms)) << "gone once the rank is reaped";
  EXPECT_TRUE(fs::is_directory(tmp / "clusters/c1")) << "the cluster's folder stays";
  EXPECT_EQ(out.find("--port"), std::string::npos) << out;
  // The line end right after the mode shows that nothing follows the distributed arguments.
  EXPECT_NE(out.find("--distributed pipeline\n"), std::string::npos) << out;
}

TEST(Hostfile, RanksInOrderPrivateToItsOwner) {
  testing::TempDir tmp;
  const std::string path = tmp / "clusters/c1/hostfile-rank1.json";
  // The position in the outer list is the rank, and a rank may have several addresses, as rank 1
  // does here. Both orders must survive in the file.
  const std::vector<std::vector<std::string>> hosts = {{"10.7.1.1:5000"}, {"10.7.2.1:5000", "10.7.1.2:5000"}};
  ASSERT_TRUE(writeHostfile(path, hosts));
  EXPECT_EQ(testing::readFile(path), R"([["10.7.1.1:5000"],["10.7.2.1:5000","10.7.1.2:5000"]])"
                                     "\n");
  // Masking with perms::all leaves the nine permission bits and drops setuid, setgid and sticky.
  // The file must be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp / "clusters/c1").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tarvinel::server
