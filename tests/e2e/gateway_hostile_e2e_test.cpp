// serve --all against clients that misbehave: bytes sent before an answer, bodies sent without
// the key, heads that are not HTTP, connections that sit idle or take too long, names too long
// to repeat, and a handler that fails. Each leaves the gateway answering everyone else.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "gateway_fixtures.h"
#include "server_fixtures.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::chat;
using testing::RawClient;
using testing::ServerHome;

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The number the metrics give for the open client connections, or -1.
int openConnections(int port) {
  auto text = call(port, "GET", "/metrics").body;
  auto at = text.find("\ntarvinel_gateway_connections ");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 30));
}

// Whether the peer closed the connection within the time, having sent nothing more.
bool closedSilently(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

class GatewayHostileE2E : public ::testing::Test {
 protected:
  std::unique_ptr<testing::Background> start(std::vector<std::string> flags,
                                             std::map<std::string, std::string> extra = {}) {
    return testing::startGateway(h, flags, extra);
  }
  void stop(std::unique_ptr<testing::Background>& bg) {
    bg->signal(SIGTERM);
    EXPECT_EQ(bg->wait().exitCode, 0) << bg->out();
  }
  ServerHome h;
};

// Bytes a client sends before its answer is the next request: kept, and read once the answer
// is written. A stray line end after a POST, once the cause of a lost connection each, leaves
// none behind however many come.
TEST_F(GatewayHostileE2E, BytesSentBeforeTheAnswerWaitForItAndNoConnectionIsLost) {
  // Eight at a time (no more than the stand-in engine has threads), so what is sent just after
  // a request comes while it waits for a slot or for its engine.
  auto bg = start({"--parallel", "8", "--queue", "1000"});
  {
    RawClient pipelined(h.port);
    const std::string second = R"({"model":"tiny","prompt":"two","padding":")" + std::string(600, 'x') + "\"}";
    pipelined.send(post("/v1/completions", R"({"model":"tiny","prompt":"one"})") + post("/v1/completions", second));
    std::string both = pipelined.receiveUntil("You said: two");
    EXPECT_LT(both.find("You said: one"), both.find("You said: two")) << both;

    RawClient stray(h.port);
    stray.send(post("/v1/completions", R"({"model":"tiny","prompt":"three"})"));
    std::this_thread::sleep_for(10ms);
    stray.send("\r\n");
    EXPECT_NE(stray.receiveUntil("0\r\n\r\n").find("You said: three"), std::string::npos);
    stray.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(stray.receiveUntil("\"ok\"").find("HTTP/1.1 200"), std::string::npos) << "the connection was kept";
  }

  // 5,000 such requests, 200 at a time: each is answered, and each connection goes when its
  // client does. Before, the 4,096th left the gateway taking no connection at all.
  const std::string request = post("/v1/completions", R"({"model":"tiny","prompt":"flood"})");
  int answered = 0;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<RawClient>(h.port));
    for (auto& c : clients) c->send(request);
    std::this_thread::sleep_for(5ms);
    for (auto& c : clients) c->send("\r\n");
    for (auto& c : clients) answered += c->receiveUntil("0\r\n\r\n").starts_with("HTTP/1.1 200") ? 1 : 0;
  }
  EXPECT_EQ(answered, 5000);
  EXPECT_TRUE(testing::eventually([&] { return openConnections(h.port) == 1; })) << openConnections(h.port);
  EXPECT_EQ(call(h.port, "GET", "/health").status, 200);
  stop(bg);
}

// Without the key, a request is refused once its head is whole: its body is not waited for, and
// what the client still sends is dropped, not kept.
TEST_F(GatewayHostileE2E, TheKeyIsAskedForBeforeTheBody) {
  std::string keyFile = h.tmp / "key";
  testing::writeFile(keyFile, "s3cret-key\n");
  ::chmod(keyFile.c_str(), 0600);
  auto bg = start({"--api-key-file", keyFile});
  const long before = testing::residentKiB(bg->pid());

  constexpr std::size_t kAnnounced = 33554000, kSent = std::size_t(31) << 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(h.port));
    clients.back()->send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kAnnounced) + "\r\n\r\n");
  }
  const auto sent = std::chrono::steady_clock::now();
  for (auto& c : clients) {
    std::string head = c->receiveUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 401")) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << "the 401s waited";

  // The bodies come all the same; the gateway reads them only to drop them.
  std::vector<std::thread> senders;
  long peak = 0;
  for (auto& c : clients) {
    senders.emplace_back([fd = c->fd] {
      std::string piece(1 << 20, '{');
      for (std::size_t done = 0; done < kSent; done += piece.size()) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
  }
  for (auto& t : senders) {
    t.join();
    peak = std::max(peak, testing::residentKiB(bg->pid()));
  }
#ifndef TARVINEL_RESIDENT_MEMORY_INEXACT
  EXPECT_LT(peak - before, 8 * 1024) << "the gateway kept the bodies of refused requests";
#else
  (void)peak;
  (void)before;
#endif
  clients.clear();
  EXPECT_EQ(call(h.port, "GET", "/v1/models", "", {{"Authorization", "Bearer s3cret-key"}}).status, 200);
  stop(bg);
}

// A head that is not HTTP/1.x as the gateway reads it gets a 400 in the error shape and the
// connection ends; one that HTTP/1.1 allows (bare LF line ends, empty lines first) is served.
TEST_F(GatewayHostileE2E, MalformedHeadsAreAnsweredWith400) {
  auto bg = start({});
  const std::pair<const char*, std::string> malformed[] = {
      {"HTTP/0.9", "GET /health\r\n\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"two spaces in the request line", "GET  /health HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"no version", "GET /health\r\nHost: localhost\r\n\r\n"},
      {"space before a colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"tab before a colon", "GET /health HTTP/1.1\r\nHost\t: x\r\n\r\n"},
      {"NUL in a header", std::string("GET /health HTTP/1.1\r\nHost: a") + '\0' + "b\r\n\r\n"},
      {"ESC in a header", "GET /health HTTP/1.1\r\nHost: a\x1b[2Jb\r\n\r\n"},
      {"two lengths that differ", "POST /v1/completions HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"a length of 2^63", "POST /v1/completions HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n"},
      {"a length of 2^64", "POST /v1/completions HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {"a length that is not a number", "POST /v1/completions HTTP/1.1\r\nContent-Length: 12a\r\n\r\n"},
      {"a negative length", "POST /v1/completions HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
  };
  for (const auto& [what, head] : malformed) {
    RawClient c(h.port);
    c.send(head);
    std::string answer = c.receiveUntil("", true);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << what << ": " << answer;
    EXPECT_NE(answer.find(R"("type":"invalid_request_error","code":"bad_request")"), std::string::npos)
        << what << ": " << answer;
  }
  // After a HEAD on the same connection, the refusal still has its body.
  RawClient afterHead(h.port);
  afterHead.send("HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /health\r\n\r\n");
  std::string both = afterHead.receiveUntil("", true);
  EXPECT_NE(both.find("\"bad_request\""), std::string::npos) << both;
  // The largest length HTTP allows is too large for the gateway: a 413, not a 400.
  RawClient large(h.port);
  large.send("POST /v1/completions HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n");
  EXPECT_TRUE(large.receiveUntil("", true).starts_with("HTTP/1.1 413"));

  const std::pair<const char*, std::string> allowed[] = {
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: localhost\n\n"},
      {"empty lines first", "\r\n\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"LF and CRLF mixed", "GET /health HTTP/1.1\r\nHost: localhost\n\r\n"},
  };
  for (const auto& [what, head] : allowed) {
    RawClient c(h.port);
    c.send(head);
    EXPECT_TRUE(c.receiveUntil("\"ok\"").starts_with("HTTP/1.1 200")) << what;
  }
  stop(bg);
}

// At the cap a newcomer is let in: the connection idle longest goes first, silently; then the
// oldest request still coming, with its 408. 4,200 idle connections keep nobody out.
TEST_F(GatewayHostileE2E, IdleConnectionsMakeRoomForNewOnes) {
  {
    auto bg = start({"--max-connections", "3"});
    // A newcomer asks for /health and leaves; the gateway has noticed shortly after.
    auto newcomer = [&] {
      RawClient n(h.port);
      n.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_TRUE(n.receiveUntil("\"ok\"").starts_with("HTTP/1.1 200")) << "the newcomer was kept out";
    };
    auto settle = [] { std::this_thread::sleep_for(300ms); };
    const std::string partial = "POST /v1/completions HTTP/1.1\r\nHost: localhost\r\n";
    RawClient idleOld(h.port);
    settle();
    RawClient comingOld(h.port);
    comingOld.send(partial);
    settle();
    RawClient idleNew(h.port);
    settle();
    newcomer();  // the idle one that waited longest goes
    EXPECT_TRUE(closedSilently(idleOld.fd, 2000ms));
    settle();
    RawClient comingNew(h.port);
    comingNew.send(partial);
    settle();
    newcomer();  // an idle one goes before any request still coming, however new it is
    EXPECT_TRUE(closedSilently(idleNew.fd, 2000ms));
    settle();
    RawClient comingLast(h.port);
    comingLast.send(partial);
    settle();
    newcomer();  // then the request that has been coming longest, with its 408
    std::string evicted = comingOld.receiveUntil("", true);
    EXPECT_TRUE(evicted.starts_with("HTTP/1.1 408")) << evicted;
    EXPECT_FALSE(closedSilently(comingNew.fd, 100ms));
    EXPECT_FALSE(closedSilently(comingLast.fd, 100ms));
    stop(bg);
  }
  auto bg = start({});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4200; ++i) idle.push_back(std::make_unique<RawClient>(h.port));
  const auto began = std::chrono::steady_clock::now();
  platform::HttpRequest req;
  req.url = strprintf("http://127.0.0.1:%d/health", h.port);
  req.timeout = 2s;
  auto answer = platform::httpRead(Context(), req, 1 << 10);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->first.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  idle.clear();
  stop(bg);
}

// A request begun and not finished within the head timeout gets a 408; a connection silent for
// the idle timeout is closed without a word. Both are kept for a detached start.
TEST_F(GatewayHostileE2E, SlowRequestsAndSilentConnectionsTimeOut) {
  auto bg = start({"--head-timeout", "300ms", "--idle-timeout", "1500ms"});
  RawClient partHead(h.port), partBody(h.port), silent(h.port);
  partHead.send("POST /v1/completions HTTP/1.1\r\nHost: localhost\r\n");
  partBody.send("POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n{\"model\":");
  const auto sent = std::chrono::steady_clock::now();
  for (RawClient* c : {&partHead, &partBody}) {
    std::string answer = c->receiveUntil("", true);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
    EXPECT_NE(answer.find("\"request_timeout\""), std::string::npos) << answer;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << "the 408s waited for the idle timeout";
  EXPECT_FALSE(closedSilently(silent.fd, 200ms)) << "closed before its idle timeout";
  EXPECT_TRUE(closedSilently(silent.fd, 4000ms));
  stop(bg);

  auto detached = h.run({"serve", "--all", "--port", h.portText(), "--detach", "--head-timeout", "2s", "--idle-timeout",
                         "90s", "--max-connections", "100"});
  ASSERT_EQ(detached.exitCode, 0) << detached.err;
  auto saved = parseJSON(testing::readFile(h.home + "/serve.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["gateway"]["head_timeout_seconds"], 2.0);
  EXPECT_EQ((*saved)["gateway"]["idle_timeout_seconds"], 90.0);
  EXPECT_EQ((*saved)["gateway"]["max_connections"], 100);
  EXPECT_EQ(h.run({"stop"}).exitCode, 0);
}

// A name too long to repeat is cut, where a character ends, in the 404.
TEST_F(GatewayHostileE2E, ALongModelNameIsCutInItsAnswer) {
  auto bg = start({});
  const std::string name = std::string(255, 'a') + "\u00e9" + std::string(1 << 20, 'b');
  auto r = call(h.port, "POST", "/v1/chat/completions", chat(name));
  EXPECT_EQ(r.status, 404);
  auto body = parseJSON(r.body);
  ASSERT_TRUE(body) << r.body.substr(0, 300);
  EXPECT_EQ((*body)["error"]["message"], "The model '" + std::string(255, 'a') + "\u2026' does not exist.");
  stop(bg);
}

// A handler that fails ends its own connection: a 500 before anything was written, a cut
// stream after; the log says so once, and every other connection goes on.
TEST_F(GatewayHostileE2E, AFailingHandlerEndsOnlyItsOwnConnection) {
  auto bg = start({"--keep-alive", "-1"}, {{"TARVINEL_TEST_THROW_ON_REQUEST", "/v1/embeddings"},
                                           {"TARVINEL_TEST_THROW_MID_STREAM", "/v1/chat/completions"},
                                           {"TARVINEL_ENGINE_TOKEN_DELAY", "0.05"}});
  RawClient bystander(h.port);
  bystander.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_NE(bystander.receiveUntil("\"ok\"").find("200"), std::string::npos);

  RawClient failing(h.port);
  failing.send(post("/v1/embeddings", R"({"model":"tiny","input":"x"})"));
  std::string answer = failing.receiveUntil("", true);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_NE(answer.find(R"("type":"server_error","code":"internal_error")"), std::string::npos) << answer;

  RawClient cut(h.port);
  cut.send(post("/v1/chat/completions", chat("tiny", true)));
  std::string stream = cut.receiveUntil("", true);
  EXPECT_TRUE(stream.starts_with("HTTP/1.1 200")) << stream;
  EXPECT_EQ(stream.find("0\r\n\r\n"), std::string::npos) << "a cut stream looked whole: " << stream;

  EXPECT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"after"})").status, 200);
  bystander.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(bystander.receiveUntil("\"ok\"").find("200"), std::string::npos) << "the other connection went too";
  EXPECT_TRUE(testing::eventually([&] { return openConnections(h.port) == 2; })) << openConnections(h.port);
  std::string log = testing::readFile(h.home + "/server.log");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("connection failed and was closed", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  stop(bg);
}

// Each request's exchange, whatever path it takes, ends in Done through the phases of that path
// (test builds write them, a line per exchange, to TARVINEL_TEST_PHASE_LOG).
TEST_F(GatewayHostileE2E, EveryExchangeEndsInDoneByThePathItTook) {
  const std::string phases = h.tmp / "phases.log";
  auto bg = start({"--keep-alive", "-1", "--parallel", "1", "--queue", "1"},
                  {{"TARVINEL_TEST_PHASE_LOG", phases},
                   {"TARVINEL_TEST_THROW_MID_STREAM", "/v1/chat/completions"},
                   {"TARVINEL_ENGINE_TOKEN_DELAY", "0.1"}});
  const std::string completion = R"({"model":"tiny","prompt":"x"})";
  auto complete = [&] { return call(h.port, "POST", "/v1/completions", completion).status; };
  auto metricShows = [&](const std::string& line) {
    return testing::eventually(
        [&] { return call(h.port, "GET", "/metrics").body.find(line + "\n") != std::string::npos; });
  };
  EXPECT_EQ(complete(), 200);  // looked up, loaded
  EXPECT_EQ(complete(), 200);  // at once

  int queuedStatus = 0;
  std::thread busy([&] { EXPECT_EQ(complete(), 200); });
  ASSERT_TRUE(metricShows("tarvinel_requests_in_flight{model=\"tiny\"} 1"));
  std::thread queued([&] { queuedStatus = complete(); });
  ASSERT_TRUE(metricShows("tarvinel_requests_queued{model=\"tiny\"} 1"));
  EXPECT_EQ(complete(), 503);  // the queue is full
  busy.join();
  queued.join();
  EXPECT_EQ(queuedStatus, 200);

  std::thread again([&] { EXPECT_EQ(complete(), 200); });
  ASSERT_TRUE(metricShows("tarvinel_requests_in_flight{model=\"tiny\"} 1"));
  {
    RawClient leaves(h.port);
    leaves.send(post("/v1/completions", completion));
    ASSERT_TRUE(metricShows("tarvinel_requests_queued{model=\"tiny\"} 1"));
  }
  ASSERT_TRUE(metricShows("tarvinel_requests_queued{model=\"tiny\"} 0"));
  again.join();

  EXPECT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"nobody","prompt":"x"})").status, 404);
  EXPECT_EQ(call(h.port, "GET", "/v1/models").status, 200);
  {
    RawClient leaves(h.port);
    leaves.send(post("/v1/completions", R"({"model":"tiny","prompt":"x","stream":true})"));
    ASSERT_NE(leaves.receiveUntil("data:").find("data:"), std::string::npos);
  }
  RawClient cut(h.port);
  cut.send(post("/v1/chat/completions", chat("tiny", true)));
  EXPECT_EQ(cut.receiveUntil("", true).find("0\r\n\r\n"), std::string::npos);
  ASSERT_TRUE(metricShows("tarvinel_requests_in_flight{model=\"tiny\"} 0"));
  {
    RawClient lost(h.port);
    lost.send(post("/v1/completions", R"({"model":"tiny","prompt":"x","stream":true})"));
    ASSERT_NE(lost.receiveUntil("data:").find("data:"), std::string::npos);
    ::kill((*parseJSON(testing::readFile(h.home + "/engine.json")))["engines"][0]["pid"].get<int>(), SIGKILL);
    EXPECT_EQ(lost.receiveUntil("", true).find("0\r\n\r\n"), std::string::npos) << "a cut stream looked whole";
  }

  const std::string streamed = "Sending>Streaming>Draining>Done";
  std::vector<std::string> expected = {
      "/v1/completions Routing>LookingUp>Queued>" + streamed,  // the first: estimated, then loaded
      "/v1/completions Routing>" + streamed,                   // a free slot
      "/v1/completions Routing>" + streamed,                   // the one the next waited for
      "/v1/completions Routing>Queued>" + streamed,            // waited for it
      "/v1/completions Routing>Queued>Answering>Done",         // refused: the queue was full
      "/v1/completions Routing>" + streamed,                   // the one the next waited for
      "/v1/completions Routing>Queued>Done",                   // its client left while it waited
      "/v1/completions Routing>LookingUp>Answering>Done",      // no such model
      "/v1/models Routing>LookingUp>Answering>Done",
      "/v1/completions Routing>Sending>Streaming>Done",           // its client left mid-stream
      "/v1/chat/completions Routing>Sending>Streaming>Done",      // the handler threw mid-stream
      "/v1/completions Routing>Sending>Streaming>Draining>Done",  // its engine died mid-stream
  };
  ASSERT_TRUE(testing::eventually([&] { return split(testing::readFile(phases), '\n').size() > expected.size(); }));
  auto lines = split(testing::readFile(phases), '\n');
  lines.pop_back();  // after the last line end
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  stop(bg);
}

}  // namespace
}  // namespace tarvinel
