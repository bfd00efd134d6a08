// The stand-in runtime's ring across a lab of three Macs: each rank started by hand in its own
// namespace, the ring over the links between them, rank 0's HTTP on its own loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_fixtures.h"
#include "netns.h"
#include "server/distributed.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::Lab;

// Each rank has its own ring address in the hostfile, so one port number serves all of them.
constexpr int kRingPort = 5000;
// Each rank() is given this port, whatever its number. The namespaces have separate loopbacks, so
// a request made inside one Mac can only reach that Mac's own listener.
constexpr int kHttpPort = 8011;
const std::string kChat = R"({"model":"big","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Gives each test a fresh lab of three Macs and a hostfile naming their ring addresses. After the
// test it takes the lab down and checks that no namespace outlived it. Tests start the ranks
// themselves, so a test can also leave some of them out.
class RingLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name goes into the namespace names, cut to its first 16 letters and digits: this
    // file's first test gives "TheHeadStreamsOn".
    auto made = Lab::make(::testing::UnitTest::GetInstance()->current_test_info()->name(), 3);
    ASSERT_TRUE(made) << made.error().text();
    lab = std::move(*made);
    ASSERT_TRUE(server::writeHostfile(hostfile, lab->hostfile(kRingPort)));
  }

  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no lab.
    if (!lab) return;
    std::vector<std::string> names;
    // The names are gathered while the lab exists, because the check after the reset still needs
    // them.
    for (int i = 0; i < lab->size(); ++i) names.push_back(lab->ns(i));
    lab.reset();
    for (const auto& n : names) EXPECT_FALSE(Lab::exists(n)) << n << " was left behind";
  }

  // Starts rank r in Mac r's namespace with the same serve spec for every rank; only the rank
  // number and the environment differ. The caller holds the process through the returned pointer.
  std::unique_ptr<Background> rank(int r, std::map<std::string, std::string> extra = {}) {
    server::ServeSpec serve;
    serve.Model = {"big", tmp / "model", "qwen3"};
    serve.Port = kHttpPort;
    serve.Context = 4096;
    serve.Batch = 8;
    serve.KVGB = 1;
    std::map<std::string, std::string> env = {{"MLX_RANK", std::to_string(r)},
                                              {"MLX_HOSTFILE", hostfile},
                                              {"TARVINEL_ENGINE_RING_TRIES", "4"},
                                              {"TARVINEL_ENGINE_RING_WAIT_MS", "50"},
                                              {"TARVINEL_ENGINE_HOP_DELAY", "0.002"}};
    // A test's own values replace the defaults above when the keys are the same.
    for (auto& [k, v] : extra) env[k] = v;
    return lab->start(r, ENGINE_BINARY, server::RankSpec{serve, "pipeline", r, hostfile}.args(), env, tmp.path());
  }

  // Asks from inside Mac 0, since the head's loopback can't be reached from the test's own
  // namespace. A request that fails has status 0 and so counts as not healthy yet, which lets
  // eventually() poll this while the ranks start.
  bool healthy() {
    bool ok = false;
    EXPECT_TRUE(lab->inside(0, [&] { ok = testing::call(kHttpPort, "GET", "/health").status == 200; }));
    return ok;
  }

  testing::TempDir tmp;
  std::string hostfile = tmp / "hostfile.json";
  std::unique_ptr<Lab> lab;
};

TEST_F(RingLab, TheHeadStreamsOnItsLoopbackAndTheOtherRanksOpenNoHTTPPort) {
  // Only the head gets the 4 ms token delay; the 2 ms hop delay comes from rank() and applies to
  // all three.
  auto r0 = rank(0, {{"TARVINEL_ENGINE_TOKEN_DELAY", "0.004"}}), r1 = rank(1), r2 = rank(2);
  ASSERT_TRUE(testing::eventually([&] { return healthy(); }, 5000ms)) << r0->out() << r1->out() << r2->out();
  testing::Answer answer;
  double ms = 0;
  EXPECT_TRUE(lab->inside(0, [&] {
    const auto began = std::chrono::steady_clock::now();
    answer = testing::call(kHttpPort, "POST", "/v1/chat/completions", kChat);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }));
  ASSERT_EQ(answer.status, 200) << answer.body;
  int events = 0;
  // Stepping one past each match keeps the search from finding the same event again without end.
  for (std::size_t at = 0; (at = answer.body.find("data: ", at)) != std::string::npos; ++at) ++events;
  // The least time the delays allow: 4 ms between events and three 2 ms hops for each. Ten events
  // need at least 9 * 4 + 10 * 3 * 2 = 96 ms, so an answer that skipped the ring would come too
  // early.
  EXPECT_GE(ms, (events - 1) * 4.0 + events * 3 * 2.0) << events << " events";
  // Nothing answers HTTP on the other Macs, on their loopback or anywhere else.
  for (int i : {1, 2}) {
    EXPECT_TRUE(lab->inside(i, [&] { EXPECT_NE(testing::call(kHttpPort, "GET", "/health").status, 200); }));
    // The rank's process must still be there, or the refused request above would prove nothing.
    EXPECT_EQ(lab->pids(i).size(), 1u);
  }
}

TEST_F(RingLab, ARankKilledEndsTheOthersWithinTwoSeconds) {
  auto r0 = rank(0), r1 = rank(1), r2 = rank(2);
  ASSERT_TRUE(testing::eventually([&] { return healthy(); }, 5000ms)) << r0->out();
  // SIGKILL can't be caught, so rank 1 gets no chance to announce its end. In a ring of three both
  // others are its neighbours and have to notice the lost connection themselves.
  r1->signal(SIGKILL);
  for (auto* other : {r0.get(), r2.get()}) {
    auto end = other->wait(2s);
    EXPECT_EQ(end.exitCode, 4) << end.err;
    EXPECT_NE(end.err.find("[ring] connection to a peer was lost"), std::string::npos) << end.err;
  }
}

// Only rank 1 is started, so neither neighbour exists. The 4 tries and 50 ms wait set in rank()
// are what keep this well inside the 5 s.
TEST_F(RingLab, ARankWhoseNeighbourNeverComesExits3) {
  auto r1 = rank(1);
  auto end = r1->wait(5s);
  EXPECT_EQ(end.exitCode, 3) << end.err;
  EXPECT_NE(end.err.find("[ring] Couldn't connect"), std::string::npos) << end.err;
}

// Whether a TCP connection to address:port is made within 500 ms.
bool reaches(const std::string& address, int port) {
  // Non-blocking, so that poll sets the time limit; a blocking connect to a host that drops
  // packets would hang through the kernel's own retries.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool made = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!made && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also polls as writable when its connect failed, so SO_ERROR has to tell the two
    // apart. A timeout makes poll return 0, which counts as not reached.
    made = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return made;
}

TEST(Lab, APartitionDropsEverythingAndAPulledCableTakesTheControlNetworkAway) {
  testing::TempDir tmp;
  auto made = Lab::make("faults", 3);
  ASSERT_TRUE(made) << made.error().text();
  Lab& lab = **made;
  // Declared after the lab, so the servers are destroyed before the namespaces they run in.
  std::vector<std::unique_ptr<Background>> servers;
  for (int i : {1, 2}) {
    // Bound to the control address alone, so a connection tests the control network and not a ring
    // link.
    servers.push_back(lab.start(i, "/usr/bin/python3", {"-m", "http.server", "--bind", lab.controlAddress(i), "9000"},
                                {}, tmp.path()));
  }
  auto fromHead = [&](int i) {
    bool got = false;
    EXPECT_TRUE(lab.inside(0, [&] { got = reaches(lab.controlAddress(i), 9000); }));
    return got;
  };
  // Both servers must have answered once before the faults; otherwise a server still starting
  // would look like one that was cut off.
  ASSERT_TRUE(testing::eventually([&] { return fromHead(1) && fromHead(2); }, 5000ms));
  ASSERT_TRUE(lab.partition(2));
  EXPECT_FALSE(fromHead(2)) << "Mac 2 drops everything";
  EXPECT_TRUE(fromHead(1)) << "the rest of the network is as it was";
  ASSERT_TRUE(lab.pullCable(1));
  EXPECT_FALSE(fromHead(1)) << "Mac 1's cable is out";
}

}  // namespace
}  // namespace tarvinel
