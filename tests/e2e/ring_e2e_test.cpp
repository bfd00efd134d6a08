// The stand-in runtime's ring on this machine's loopback: ranks started by hand, as a cluster's
// node agents will start them, each told its rank and the ring's hostfile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "gateway_fixtures.h"
#include "server/distributed.h"
#include "server_fixtures.h"
#include "test_support.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;
using testing::Background;

// Starts the ranks of a ring as separate engine processes on loopback and checks how they serve
// together and how they end when one of them fails. A test first calls ring, which picks the ports
// and writes the hostfile, and then rank once for each process it wants, since the ranks are
// pointed at that file. It then waits until healthy says that the head, rank 0, answers HTTP. The
// exit codes tell the endings apart: 3 for a ring that was never joined, 4 for one that was lost,
// and 0 for an orderly stop.
class Ring : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  int httpPort = testing::freePort();
  std::vector<int> ringPorts;
  // Built from tmp and used in the environment below, so it has to stay between the two: members
  // are initialised in the order they are declared.
  std::string hostfile = tmp / "hostfile.json";
  // Waits in milliseconds, never the defaults; a hop of 2 ms.
  std::map<std::string, std::string> env = {{"MLX_HOSTFILE", hostfile},
                                            {"TARVINEL_ENGINE_RING_TRIES", "4"},
                                            {"TARVINEL_ENGINE_RING_WAIT_MS", "50"},
                                            {"TARVINEL_ENGINE_HOP_DELAY", "0.002"}};

  // The position in the hostfile is the rank, so the host at index 0 is the head's. Ports are
  // added to ringPorts, which a second call in the same test has to find empty.
  void ring(int n) {
    std::vector<std::vector<std::string>> hosts;
    for (int i = 0; i < n; ++i) {
      ringPorts.push_back(testing::freePort());
      hosts.push_back({"127.0.0.1:" + std::to_string(ringPorts.back())});
    }
    ASSERT_TRUE(server::writeHostfile(hostfile, hosts));
  }

  std::unique_ptr<Background> rank(int r, std::map<std::string, std::string> extra = {}) {
    server::ServeSpec serve;
    serve.Model = {"big", (tmp / "model").c_str(), "qwen3"};
    serve.Port = httpPort;
    serve.Context = 4096;
    serve.Batch = 8;
    serve.KVGB = 1;
    // The environment is copied for each rank, so a change to env reaches the ranks started after
    // it and not those already running. The extra values are written last and win over the shared
    // ones.
    auto e = env;
    // The rank is given twice, here and in the arguments, and both must be the same number.
    e["MLX_RANK"] = std::to_string(r);
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<Background>(ENGINE_BINARY, server::RankSpec{serve, "pipeline", r, hostfile}.args(), e,
                                        tmp.path());
  }

  // A refused connection counts as unhealthy just like a wrong status, which makes this fit for
  // polling while the ranks are still starting.
  bool healthy() { return testing::call(httpPort, "GET", "/health").status == 200; }
};

const std::string kChat = R"({"model":"big","stream":true,"messages":[{"role":"user","content":"hi"}]})";

TEST(RingEngine, SaysItHasTheRing) {
  auto caps = server::engineCapabilities(Context(), ENGINE_BINARY);
  EXPECT_EQ(caps, (server::EngineCapabilities{{"ring"}, {"pipeline", "tensor"}}));
}

TEST_F(Ring, TheHeadStreamsEveryWordRoundTheRingAndOnlyItAnswersHTTP) {
  ring(3);
  // Has to come before the ranks are started, because rank copies env at that moment.
  env["TARVINEL_ENGINE_TOKEN_DELAY"] = "0.004";
  auto r2 = rank(2), r1 = rank(1), r0 = rank(0);
  ASSERT_TRUE(testing::eventually([&] { return healthy(); }, 5000ms)) << r0->out();
  const auto began = std::chrono::steady_clock::now();
  auto answer = testing::call(httpPort, "POST", "/v1/chat/completions", kChat);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos);
  // Each event after the first waits the token delay, and every event is a frame round 3 hops.
  int events = 0;
  // Moving one character past each match keeps find from returning the same one again. The closing
  // [DONE] line begins with the same prefix and is counted too.
  for (std::size_t at = 0; (at = answer.body.find("data: ", at)) != std::string::npos; ++at) ++events;
  // With 5 events the answer needs at least 4 waits of 4 ms and 5 rounds of 3 hops at 2 ms, so 16
  // + 30 = 46 ms. There is no upper limit, since a busy machine may take longer.
  EXPECT_GE(ms, (events - 1) * 4.0 + events * 3 * 2.0) << events << " events";
  for (auto* other : {r1.get(), r2.get()}) {
    // The other ranks were given the same HTTP port, so their output is searched to show that they
    // joined the ring without listening there.
    EXPECT_EQ(other->out().find("listening on http"), std::string::npos) << other->out();
    EXPECT_NE(other->out().find("ring joined"), std::string::npos) << other->out();
  }
  r0->signal(SIGTERM);
  EXPECT_EQ(r0->wait(5s).exitCode, 0);
  // The head gone, the others lose their ring.
  EXPECT_EQ(r1->wait(2s).exitCode, 4);
  EXPECT_EQ(r2->wait(2s).exitCode, 4);
}

TEST_F(Ring, ARankKilledEndsTheOthersWithinTwoSeconds) {
  ring(3);
  auto r0 = rank(0), r1 = rank(1), r2 = rank(2);
  ASSERT_TRUE(testing::eventually([&] { return healthy(); }, 5000ms)) << r0->out();
  // SIGKILL cannot be handled, so rank 1 ends without a word and the others have to notice from
  // the broken connection alone.
  r1->signal(SIGKILL);
  r1->wait(2s);
  // In a ring of three both remaining ranks are neighbours of the killed one, so both see a
  // connection drop.
  for (auto* other : {r0.get(), r2.get()}) {
    auto end = other->wait(2s);
    EXPECT_EQ(end.exitCode, 4) << end.err;
    EXPECT_NE(end.err.find("[ring] connection to a peer was lost"), std::string::npos) << end.err;
  }
}

TEST_F(Ring, ANeighbourThatNeverComesEndsTheConnectingAndTheAcceptingSideAlike) {
  ring(3);
  // Rank 2 connects to the head first; rank 1 waits for the head to connect to it. The tries:
  // 50 + 100 + 200 + 400 ms.
  auto r2 = rank(2), r1 = rank(1);
  for (auto* alone : {r2.get(), r1.get()}) {
    auto end = alone->wait(5s);
    // The four waits add up to 750 ms, well inside the 5 seconds allowed, after which each rank
    // gives up on its own.
    EXPECT_EQ(end.exitCode, 3) << end.err;
    EXPECT_NE(end.err.find("[ring] Couldn't connect"), std::string::npos) << end.err;
  }
}

TEST_F(Ring, FaultsOfOneRank) {
  struct Case {
    const char* knob;
    int rankExit;  // -1: still running
  };
  for (const Case c : {Case{"TARVINEL_ENGINE_CRASH_AFTER", -1}, Case{"TARVINEL_ENGINE_EXIT0_AFTER", 0},
                       Case{"TARVINEL_ENGINE_HANG_AFTER", -2}}) {
    SCOPED_TRACE(c.knob);
    // ring adds to this list, so the ports of the previous case are dropped first. The hostfile is
    // written again and the HTTP port replaced, which keeps the cases apart.
    ringPorts.clear();
    ring(3);
    httpPort = testing::freePort();
    // All ranks receive the same settings, and the fault rank variable picks the one that acts on
    // them.
    const std::map<std::string, std::string> fault = {{"TARVINEL_ENGINE_FAULT_RANK", "1"}, {c.knob, "3"}};
    auto r0 = rank(0, fault), r1 = rank(1, fault), r2 = rank(2, fault);
    ASSERT_TRUE(testing::eventually([&] { return healthy(); }, 5000ms)) << r0->out();
    // The request is sent without waiting for its answer, because in the hanging case the stream
    // would not come to an end.
    testing::RawClient client(httpPort);
    client.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(kChat.size()) + "\r\n\r\n" + kChat);
    if (c.rankExit == -2) {
      // Hung: the stream stops where the rank stopped, and the head still says it is healthy.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(healthy());
      EXPECT_EQ(r0->out().find("stream finished"), std::string::npos) << r0->out();
      // Signal 0 delivers nothing and just checks that the process exists.
      EXPECT_EQ(::kill(r1->pid(), 0), 0) << "the hung rank stays alive";
      // A hung ring does not end by itself, so all three are killed before the next case starts.
      for (auto* b : {r0.get(), r1.get(), r2.get()}) b->signal(SIGKILL);
      continue;
    }
    auto end = r1->wait(2s);
    // A negative rankExit leaves the code of the faulty rank unchecked; with EXIT0 it must be 0.
    // Either way the other two have to end with 4, so even a clean exit of one rank counts as
    // losing the ring.
    if (c.rankExit >= 0) EXPECT_EQ(end.exitCode, c.rankExit) << end.err;
    EXPECT_EQ(r0->wait(2s).exitCode, 4);
    EXPECT_EQ(r2->wait(2s).exitCode, 4);
  }
}

}  // namespace
}  // namespace tarvinel
