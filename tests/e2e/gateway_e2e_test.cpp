// serve --all on a simulated Mac: models loaded when a request names them, kept for the
// keep-alive, evicted to fit memory, queues, the key, client disconnects, status and stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "gateway_fixtures.h"
#include "home/config.h"
#include "model_fixtures.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/user.h"
#include "server_fixtures.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::call;
using testing::chat;
using testing::RawClient;
using testing::residentKiB;
using testing::ServerHome;

// A second model registered beside the home's "tiny".
void registerModel(ServerHome& h, const std::string& name) {
  std::string dir = testing::writeModelFolder(h.tmp / ("models/" + name));
  App app;
  app.Home = h.home;
  ASSERT_TRUE(editConfig(app, [&](Config& c) -> Result<void> {
    c.Models[name] = Model{name, dir, "qwen3"};
    return {};
  }));
}

int loadsLogged(const ServerHome& h, const std::string& model) {
  std::string log = h.home + "/logs/" + model + ".log";
  if (!fs::exists(log)) return 0;
  std::string text = testing::readFile(log);
  int n = 0;
  for (std::size_t at = 0; (at = text.find("loading " + model + " from", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::vector<std::string> loaded(const ServerHome& h) {
  auto status = parseJSON(h.run({"status", "--json"}).out);
  std::vector<std::string> out;
  if (!status || !status->contains("gateway")) return {"(no gateway)"};
  for (const auto& n : (*status)["gateway"]["loaded"]) out.push_back(n.get<std::string>());
  return out;
}

class GatewayE2E : public ::testing::Test {
 protected:
  std::unique_ptr<testing::Background> start(std::vector<std::string> flags,
                                             std::map<std::string, std::string> extra = {}) {
    return testing::startGateway(h, flags, extra);
  }
  ServerHome h;
};

TEST_F(GatewayE2E, ModelsLoadOnDemandOnceAndLeaveAfterTheKeepAlive) {
  registerModel(h, "other");
  // Engines stay until a request says otherwise (below), however slowly this test runs.
  auto bg = start({"--keep-alive", "-1"}, {{"TARVINEL_ENGINE_LOAD_DELAY", "1"}});
  EXPECT_EQ(h.run({"status"}).out,
            strprintf("Serving the library on demand at http://127.0.0.1:%d/v1 (0 loaded)\n", h.port));

  auto models = call(h.port, "GET", "/v1/models");
  ASSERT_EQ(models.status, 200);
  EXPECT_EQ(models.head.header("Content-Type"), "application/json");
  auto list = *parseJSON(models.body);
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], "other");
  EXPECT_EQ(list["data"][1]["owned_by"], "tarvinel");
  EXPECT_TRUE(list["data"][1]["created"].is_number_integer());

  // Two requests for a model that is not loaded: one load, both answered.
  Answer first, second;
  std::thread a([&] { first = call(h.port, "POST", "/v1/chat/completions", chat("tiny")); });
  std::thread b([&] { second = call(h.port, "POST", "/v1/chat/completions", chat("tiny")); });
  a.join();
  b.join();
  for (const auto* r : {&first, &second}) {
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("Hello from tiny"), std::string::npos) << r->body;
  }
  EXPECT_EQ(loadsLogged(h, "tiny"), 1);
  EXPECT_EQ(loaded(h), std::vector<std::string>{"tiny"});
  EXPECT_EQ(h.run({"status"}).out,
            strprintf("Serving the library on demand at http://127.0.0.1:%d/v1 (1 loaded)\n", h.port));
  auto ps = *parseJSON(h.run({"ps", "--json"}).out);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0]["name"], "tiny");
  EXPECT_EQ(ps[0]["in_flight"], 0);
  EXPECT_EQ(ps[0]["queued"], 0);
  EXPECT_GE(ps[0]["estimate_bytes"].get<std::int64_t>(), std::int64_t(1) << 30) << "weights and the 1 GiB KV budget";
  EXPECT_TRUE(ps[0]["unloads_in_seconds"].is_null()) << "it stays";
  EXPECT_TRUE(std::regex_search(
      h.run({"ps"}).out,
      std::regex(R"(NAME +ESTIMATE +IN FLIGHT +QUEUED +IDLE FOR +UNLOADS IN\ntiny +1\.\d\d GiB +0 +0 +\d+s +—\n)")))
      << h.run({"ps"}).out;

  // Streams come through as the engine sends them. This one sets the model's keep-alive.
  Json body = *parseJSON(chat("tiny", true));
  body["keep_alive"] = "2s";
  auto streamed = call(h.port, "POST", "/v1/chat/completions", encodeJSON(body, false));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.head.header("Content-Type").find("text/event-stream"), 0u);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;

  // Two seconds after its last request, the engine goes.
  EXPECT_TRUE(testing::eventually([&] { return loaded(h).empty(); }, 20s));
  EXPECT_NE(testing::readFile(h.home + "/logs/tiny.log").find("stopping on SIGTERM"), std::string::npos);
  // The gateway's log says what it did; an engine's log is one flag away.
  std::string log = h.run({"logs"}).out;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(loaded tiny in \d)"))) << log;
  EXPECT_NE(log.find("unloaded tiny (idle)"), std::string::npos) << log;
  EXPECT_NE(h.run({"logs", "--model", "tiny"}).out.find("loading tiny from"), std::string::npos);

  bg->signal(SIGINT);
  auto ended = bg->wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
}

TEST_F(GatewayE2E, BadRequestsGetOpenAIErrors) {
  auto bg = start({});
  const struct {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/v1/chat/completions", chat("nobody"), 404, "model_not_found"},
      {"POST", "/v1/chat/completions", "{not json", 400, ""},
      {"POST", "/v1/chat/completions", R"({"messages":[]})", 400, ""},
      {"POST", "/v1/chat/completions", R"({"model":"tiny","keep_alive":"soon"})", 400, ""},
      {"GET", "/v2/other", "", 404, ""},
      {"POST", "/v1/embeddings", std::string(33u << 20, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    auto r = call(h.port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40) << ": " << r.body;
    auto error = parseJSON(r.body);
    ASSERT_TRUE(error && error->contains("error")) << r.body;
    const Json& e = (*error)["error"];
    EXPECT_TRUE(e["message"].is_string());
    EXPECT_EQ(e["type"], "invalid_request_error");
    if (!c.code.empty()) {
      EXPECT_EQ(e["code"], c.code);
    }
  }
  EXPECT_EQ(h.run({"stop"}).exitCode, 0);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, SlotsQueuesAndAClientThatLeaves) {
  // Each word of a reply takes 0.5 s: a request holds its slot for about five seconds.
  auto bg = start({"--parallel", "1", "--queue", "1"}, {{"TARVINEL_ENGINE_TOKEN_DELAY", "0.5"}});
  Answer held, queued;
  auto counts = [&] {
    auto ps = parseJSON(h.run({"ps", "--json"}).out);
    if (!ps || ps->empty()) return std::pair{-1, -1};
    return std::pair{(*ps)[0]["in_flight"].get<int>(), (*ps)[0]["queued"].get<int>()};
  };
  std::thread a([&] { held = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"one"})"); });
  ASSERT_TRUE(testing::eventually([&] { return counts() == std::pair{1, 0}; }, 20s)) << "a holds the one slot";
  std::thread b([&] { queued = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"two"})"); });
  ASSERT_TRUE(testing::eventually([&] { return counts() == std::pair{1, 1}; }, 20s)) << "b waits in the queue of one";
  auto refused = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"three"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.head.header("Retry-After"), "1");
  EXPECT_EQ((*parseJSON(refused.body))["error"]["code"], "queue_full");
  EXPECT_EQ((*parseJSON(refused.body))["error"]["type"], "server_error");
  a.join();
  b.join();
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(queued.status, 200) << queued.body;
  EXPECT_NE(queued.body.find("You said: two"), std::string::npos);

  // A client that reads the first event and goes: the engine's stream is cancelled.
  platform::HttpRequest req;
  req.method = "POST";
  req.url = strprintf("http://127.0.0.1:%d/v1/chat/completions", h.port);
  req.body = chat("tiny", true);
  std::string got;
  auto left = platform::httpFetch(Context(), req, nullptr, [&](std::string_view piece) -> Result<bool> {
    got.append(piece);
    return false;
  });
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(got.starts_with("data: ")) << got;
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readFile(h.home + "/logs/tiny.log").find("stream cancelled by the client") != std::string::npos;
  })) << testing::readFile(h.home + "/logs/tiny.log");
  // Its slot came back: the next request is served.
  EXPECT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"four"})").status, 200);
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

// A waiting connection is one the server does not read: a client that leaves while its request
// waits in the queue, or for an engine that answers only once its whole reply is written, is
// noticed then, not when the engine's first byte comes.
TEST_F(GatewayE2E, AClientThatLeavesWhileItsRequestWaitsGivesItsPlaceBackAtOnce) {
  // A reply of some 40 words at 0.5 s each: its head comes after 20 s.
  auto bg = start({"--parallel", "1"}, {{"TARVINEL_ENGINE_TOKEN_DELAY", "0.5"}, {"TARVINEL_ENGINE_REPLY_WORDS", "40"}});
  auto counts = [&] {
    auto ps = parseJSON(h.run({"ps", "--json"}).out);
    if (!ps || ps->empty()) return std::pair{-1, -1};
    return std::pair{(*ps)[0]["in_flight"].get<int>(), (*ps)[0]["queued"].get<int>()};
  };
  const std::string body = R"({"model":"tiny","prompt":"one"})";
  const std::string request =
      "POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto began = std::chrono::steady_clock::now();
  auto held = std::make_unique<RawClient>(h.port);
  held->send(request);
  ASSERT_TRUE(testing::eventually([&] { return counts() == std::pair{1, 0}; }, 20s)) << "the first holds the slot";
  auto queued = std::make_unique<RawClient>(h.port);
  queued->send(request);
  ASSERT_TRUE(testing::eventually([&] { return counts() == std::pair{1, 1}; }, 20s)) << "the second waits";

  queued.reset();
  EXPECT_TRUE(testing::eventually(
      [&] {
        return counts() == std::pair{1, 0};
      },
      10s))
      << "the queue kept a client that left";
  held.reset();
  EXPECT_TRUE(testing::eventually([&] { return counts() == std::pair{0, 0}; }, 10s)) << "the slot stayed taken";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "noticed only once the engine answered";
  auto metrics = call(h.port, "GET", "/metrics");
  // Both clients left first: the one that waited, and the one whose engine's request was
  // cancelled as it left.
  EXPECT_NE(metrics.body.find("tarvinel_requests_total{model=\"tiny\",code=\"499\",dialect=\"openai\"} 2\n"),
            std::string::npos)
      << metrics.body;
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, ClientsThatSendSlowlyOrNeverReadHoldUpNobodyElse) {
  // Replies of some 1 MiB (15 MiB as a stream), written as fast as the engine can.
  auto bg = start({"--keep-alive", "-1"}, {{"TARVINEL_ENGINE_REPLY_WORDS", "100000"}});
  ASSERT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"warm"})").status, 200);
  const long before = residentKiB(bg->pid());

  // One sends half its body and stops; another asks for a stream and never reads it.
  RawClient slow(h.port);
  slow.send(
      "POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 40\r\n\r\n{\"model\":\"tiny\",");
  RawClient deaf(h.port);
  const std::string body = chat("tiny", true);
  deaf.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  auto inFlight = [&] {
    auto ps = parseJSON(h.run({"ps", "--json"}).out);
    return ps && ps->size() == 1 ? (*ps)[0]["in_flight"].get<int>() : -1;
  };
  ASSERT_TRUE(testing::eventually([&] { return inFlight() == 1; })) << "the stream nobody reads holds its slot";

  // Everyone else is served meanwhile, and the unread reply waits at the engine, not in the gateway.
  for (int i = 0; i < 3; ++i) {
    auto other = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"other"})");
    EXPECT_EQ(other.status, 200) << other.body;
  }
  EXPECT_EQ(call(h.port, "GET", "/v1/models").status, 200);
  EXPECT_EQ(inFlight(), 1);
  auto streamsWritten = [&] {
    std::string log = testing::readFile(h.home + "/logs/tiny.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("stream finished", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_FALSE(testing::eventually([&] { return streamsWritten() > 0; }, 3s)) << "the engine wrote the stream whole";
#ifndef TARVINEL_RESIDENT_MEMORY_INEXACT
  EXPECT_LT(residentKiB(bg->pid()) - before, 8 * 1024) << "the gateway buffered what its client did not read";
#else
  (void)before;
#endif

  // The reader that never read goes: its engine stream ends and its slot comes back.
  ::close(deaf.fd);
  deaf.fd = -1;
  EXPECT_TRUE(testing::eventually([&] { return inFlight() == 0; })) << "the slot stayed taken";
  // The engine sees the cancel only at its next write; under the address sanitizer on a loaded
  // machine its first write came 16 s after the request.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return testing::readFile(h.home + "/logs/tiny.log").find("stream cancelled by the client") != std::string::npos;
      },
      30s));
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0) << "a half-sent request did not hold up the stop";
}

int requestsLogged(const ServerHome& h, const std::string& model) {
  std::string text = testing::readFile(h.home + "/logs/" + model + ".log");
  int n = 0;
  for (std::size_t at = 0; (at = text.find("POST /v1/chat/completions", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A model unregistered while its engine streams: no request reaches the engine after, the
// stream ends whole, then the engine stops. A model registered while the gateway runs is served
// at once.
TEST_F(GatewayE2E, AModelRemovedWhileLoadedIsNoLongerServedButKeepsItsFiles) {
  registerModel(h, "other");
  // A reply takes 20 ms a word: the stream below, of a 150-word prompt, about 3 s.
  auto bg = start({"--keep-alive", "-1"}, {{"TARVINEL_ENGINE_TOKEN_DELAY", "0.02"}});
  ASSERT_EQ(call(h.port, "POST", "/v1/chat/completions", chat("other")).status, 200);
  ASSERT_EQ(loaded(h), std::vector<std::string>{"other"});

  // Its engine reads those files: they are not deleted under it, pulled by tarvinel as they were.
  testing::writeFile(h.tmp / "models/other/.tarvinel-download.json", "{}");
  auto refused = h.run({"models", "remove", "other", "--delete-files", "--yes"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("it is being served; stop the server first"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(h.tmp / "models/other/config.json"));

  Answer streamed;
  std::string words;
  for (int i = 0; i < 150; ++i) words += " word";
  Json long_{
      {"model", "other"}, {"stream", true}, {"messages", Json::array({Json{{"role", "user"}, {"content", words}}})}};
  std::thread stream([&] { streamed = call(h.port, "POST", "/v1/chat/completions", encodeJSON(long_, false)); });
  ASSERT_TRUE(testing::eventually([&] {
    return call(h.port, "GET", "/metrics").body.find("tarvinel_requests_in_flight{model=\"other\"} 1\n") !=
           std::string::npos;
  }));
  auto removed = h.run({"models", "remove", "other"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readFile(h.home + "/server.log").find("other left the registry") != std::string::npos;
  })) << testing::readFile(h.home + "/server.log");
  auto gone = call(h.port, "POST", "/v1/chat/completions", chat("other"));
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ((*parseJSON(gone.body))["error"]["code"], "model_not_found");
  EXPECT_NE(call(h.port, "GET", "/metrics").body.find("tarvinel_requests_in_flight{model=\"other\"} 1\n"),
            std::string::npos)
      << "the stream ended before the registry changed";

  registerModel(h, "fresh");
  EXPECT_EQ(call(h.port, "POST", "/v1/chat/completions", chat("fresh")).status, 200);
  auto list = call(h.port, "GET", "/v1/models").body;
  EXPECT_NE(list.find("\"fresh\""), std::string::npos) << list;
  EXPECT_EQ(list.find("\"other\""), std::string::npos) << list;

  stream.join();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  EXPECT_TRUE(testing::eventually([&] {
    return call(h.port, "GET", "/metrics")
               .body.find("tarvinel_model_unloads_total{model=\"other\",reason=\"removed\"} 1\n") != std::string::npos;
  }));
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::readFile(h.home + "/logs/other.log").find("stopping on SIGTERM") != std::string::npos; }));
  EXPECT_EQ(requestsLogged(h, "other"), 2) << "the 404 reached the engine";
  EXPECT_EQ(loaded(h), std::vector<std::string>{"fresh"});
  EXPECT_TRUE(fs::exists(h.tmp / "models/other/config.json"));
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, IdleEnginesMakeRoomLeastRecentlyUsedFirst) {
  // A Mac of 4.5 GiB leaves 2.5 GiB for engines: two models with their 1 GiB KV budgets fit,
  // a third does not.
  ServerHome small({"--memory-gib", "4.5"});
  for (const char* name : {"a", "b", "c"}) registerModel(small, name);
  std::vector<std::string> args = {"serve", "--all", "--port", small.portText()};
  auto bg = testing::startTarvinel(args, small.tmp.path(), small.env);
  ASSERT_TRUE(testing::eventually([&] { return call(small.port, "GET", "/health").status == 200; })) << bg->out();
  auto ask = [&](const std::string& model) {
    auto r = call(small.port, "POST", "/v1/completions", R"({"model":")" + model + R"(","prompt":"x"})");
    EXPECT_EQ(r.status, 200) << model << ": " << r.body;
  };
  ask("a");
  ask("b");
  EXPECT_EQ(loaded(small), (std::vector<std::string>{"a", "b"}));
  ask("a");  // b is now the one used longest ago
  ask("c");
  EXPECT_EQ(loaded(small), (std::vector<std::string>{"a", "c"}));
  EXPECT_NE(testing::readFile(small.home + "/logs/b.log").find("stopping on SIGTERM"), std::string::npos);
  EXPECT_EQ(small.run({"stop"}).exitCode, 0);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

// Round-robin over three models where two fit: every request after the second evicts the engine
// used longest ago, and costs no more than a load beside nothing (the evicted engine's kept
// connection is closed before it is told to stop, so it does not wait for it).
TEST_F(GatewayE2E, AnEvictionCostsNoMoreThanALoad) {
  ServerHome small({"--memory-gib", "4.5"});
  for (const char* name : {"a", "b", "c"}) registerModel(small, name);
  auto bg = testing::startGateway(small, {"--load-timeout", "3s"});
  auto timed = [&](const std::string& model) {
    const auto began = std::chrono::steady_clock::now();
    auto r = call(small.port, "POST", "/v1/completions", R"({"model":")" + model + R"(","prompt":"x"})");
    EXPECT_EQ(r.status, 200) << model << ": " << r.body;
    return std::chrono::steady_clock::now() - began;
  };
  const auto plain = timed("a");
  timed("b");
  for (const char* model : {"c", "a", "b", "c"}) {
    EXPECT_LT(timed(model), plain + 1s) << model << " waited for the engine it evicted";
  }
  auto metrics = call(small.port, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("tarvinel_model_unloads_total{model=\"a\",reason=\"evicted\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_EQ(small.run({"stop"}).exitCode, 0);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

// Clients as HTTP/1.1 allows them: one that waits for "100 Continue" before its body and keeps
// its connection for the next request, one that refuses to send a body too large once told, and
// an HTTP/1.0 one, whose stream ends with the connection since it knows no chunks.
TEST_F(GatewayE2E, ClientsThatAskToContinueOrSpeakHTTP10) {
  auto bg = start({});
  const std::string body = R"({"model":"tiny","prompt":"one"})";
  RawClient careful(h.port);
  careful.send("POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_TRUE(careful.receiveUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  careful.send(body);
  EXPECT_NE(careful.receiveUntil("You said: one").find("HTTP/1.1 200"), std::string::npos);
  careful.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(careful.receiveUntil("\"ok\"").find("HTTP/1.1 200"), std::string::npos) << "the connection was kept";

  RawClient large(h.port);
  large.send("POST /v1/embeddings HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(64u << 20) + "\r\n\r\n");
  std::string refused = large.receiveUntil("", true);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_NE(refused.find("\"body_too_large\""), std::string::npos) << refused;

  RawClient old(h.port);
  const std::string stream = chat("tiny", true);
  old.send("POST /v1/chat/completions HTTP/1.0\r\nContent-Length: " + std::to_string(stream.size()) + "\r\n\r\n" +
           stream);
  std::string answer = old.receiveUntil("", true);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer.substr(0, 200);
  EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos) << answer.substr(0, 200);
  EXPECT_NE(answer.find("data: [DONE]"), std::string::npos)
      << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 200));
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, TheKeyGuardsAllButHealthAndAnOpenHostNeedsOne) {
  std::string keyFile = h.tmp / "key";
  testing::writeFile(keyFile, "s3cret-key\n");
  ::chmod(keyFile.c_str(), 0644);
  auto loose = h.run({"serve", "--all", "--port", h.portText(), "--api-key-file", keyFile});
  EXPECT_EQ(loose.exitCode, 1);
  EXPECT_EQ(loose.err, "tarvinel: API key file " + keyFile + " must be yours with mode 0600 or stricter\n");
  auto open = h.run({"serve", "--all", "--port", h.portText(), "--host", "0.0.0.0"});
  EXPECT_EQ(open.err, "tarvinel: --host 0.0.0.0 reaches beyond this machine: give --api-key-file too\n");
  auto named = h.run({"serve", "tiny", "--all"});
  EXPECT_EQ(named.err, "tarvinel: --all serves every registered model; give no model name\n");
  EXPECT_FALSE(fs::exists(h.home + "/logs"));

  ::chmod(keyFile.c_str(), 0600);
  auto bg = start({"--api-key-file", keyFile, "--cors-origin", "https://app.example"});
  // A preflight carries no key: one from an allowed origin is answered without it.
  auto preflight = call(h.port, "OPTIONS", "/v1/models", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(call(h.port, "OPTIONS", "/v1/models").status, 401);
  auto none = call(h.port, "GET", "/v1/models");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ((*parseJSON(none.body))["error"]["code"], "invalid_api_key");
  EXPECT_EQ(call(h.port, "GET", "/v1/models", "", {{"Authorization", "Bearer s3cret-kez"}}).status, 401);
  EXPECT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"tiny"})", {{"Authorization", "Bearer s3cret"}}).status,
            401);
  auto good = call(h.port, "GET", "/v1/models", "", {{"Authorization", "Bearer s3cret-key"}});
  EXPECT_EQ(good.status, 200);
  // A program sends no Origin, and is told nothing of browsers.
  EXPECT_EQ(good.head.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(call(h.port, "GET", "/health").status, 200);
  EXPECT_EQ(h.run({"stop"}).exitCode, 0);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, BrowsersReachItFromAllowedOriginsAndThroughThisMachinesNamesOnly) {
  auto wide = h.run({"serve", "--all", "--port", h.portText(), "--cors-origin", "http://*.example"});
  EXPECT_EQ(wide.exitCode, 1);
  EXPECT_EQ(wide.err,
            "tarvinel: --cors-origin \"http://*.example\": give one origin, such as http://localhost:3000, "
            "or one that ends in *\n");
  auto bg = start({"--cors-origin", "http://localhost:3000", "--cors-origin", "vscode-webview://*"});

  // A page elsewhere is refused before any engine starts, in the route's own shape.
  auto foreign = call(h.port, "POST", "/v1/chat/completions", chat("tiny"), {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ((*parseJSON(foreign.body))["error"]["code"], "origin_not_allowed") << foreign.body;
  EXPECT_EQ(foreign.head.header("Access-Control-Allow-Origin"), "");
  auto foreignAsk =
      call(h.port, "OPTIONS", "/v1/messages", "", {{"Origin", "null"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(foreignAsk.status, 403);
  EXPECT_EQ((*parseJSON(foreignAsk.body))["error"]["type"], "permission_error") << foreignAsk.body;
  EXPECT_FALSE(fs::exists(h.home + "/logs/tiny.log"));

  // An allowed page: its preflight, with the headers its SDK adds, then its answers.
  auto ask = call(h.port, "OPTIONS", "/v1/chat/completions", "",
                  {{"Origin", "vscode-webview://4f1b"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "authorization, content-type, x-stainless-os"}});
  EXPECT_EQ(ask.status, 204);
  EXPECT_EQ(ask.head.header("Access-Control-Allow-Origin"), "vscode-webview://4f1b");
  EXPECT_EQ(ask.head.header("Access-Control-Allow-Headers"), "authorization, content-type, x-stainless-os");
  EXPECT_EQ(ask.head.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(ask.head.header("Vary"), "Origin");
  for (bool stream : {false, true}) {
    auto answer =
        call(h.port, "POST", "/v1/chat/completions", chat("tiny", stream), {{"Origin", "http://localhost:3000"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.head.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  }
  auto models = call(h.port, "GET", "/v1/models", "", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(models.head.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(call(h.port, "GET", "/v1/models", "", {{"Origin", "http://localhost:3001"}}).status, 403);

  // On loopback a name rebound to 127.0.0.1 is not this machine's.
  const std::string port = ":" + h.portText();
  for (const std::string& host :
       std::vector<std::string>{"rebind.example" + port, "localhost:1", "localhost.rebind.example" + port}) {
    auto rebound = call(h.port, "GET", "/v1/models", "", {{"Host", host}});
    EXPECT_EQ(rebound.status, 403) << host;
    EXPECT_EQ((*parseJSON(rebound.body))["error"]["code"], "host_not_allowed") << host;
  }
  for (const std::string& host : std::vector<std::string>{"localhost" + port, "127.0.0.1",
                                                          "host.docker.internal" + port, platform::hostName() + port}) {
    EXPECT_EQ(call(h.port, "GET", "/v1/models", "", {{"Host", host}}).status, 200) << host;
  }
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, DetachedUnderLaunchdAndAKilledGatewayLeavesNoEngineBehind) {
  auto detached = h.run({"serve", "--all", "--detach", "--port", h.portText(), "--keep-alive", "-1"});
  ASSERT_EQ(detached.exitCode, 0) << detached.err;
  EXPECT_EQ(detached.out, strprintf("Serving the library on demand at http://127.0.0.1:%d/v1\n"
                                    "Use tarvinel status, tarvinel ps or tarvinel logs.\n",
                                    h.port));
  auto file = *parseJSON(testing::readFile(h.home + "/serve.json"));
  EXPECT_EQ(file["gateway"]["port"], h.port);
  EXPECT_EQ(file["gateway"]["keep_alive_seconds"], -1);
  EXPECT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"x"})").status, 200);
  int engine = (*parseJSON(h.run({"ps", "--json"}).out))[0]["pid"].get<int>();
  ASSERT_TRUE(platform::processStartMark(engine));

  // One server per home, whichever kind.
  auto other = h.run({"serve", "tiny", "--port", std::to_string(testing::freePort())});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_NE(other.err.find("another tarvinel operation is active"), std::string::npos) << other.err;

  // The gateway killed outright: its engine is an orphan that status reports and stop ends.
  int gateway = 0;
  for (const auto& e : fs::directory_iterator(h.mac + "/.macos-sim/launchd")) {
    std::ifstream in(e.path());
    in >> gateway;
  }
  ASSERT_GT(gateway, 0);
  ::kill(gateway, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return h.run({"status"}).out == "Stopped\n"; }));
  EXPECT_EQ(h.run({"status"}).err, "An engine of an earlier server is still running (pid " + std::to_string(engine) +
                                       "); tarvinel stop ends it.\n");
  auto stop = h.run({"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_FALSE(platform::processStartMark(engine)) << "stop left the gateway's engine running";
  EXPECT_EQ(h.run({"ps"}).out, "The gateway is not running; tarvinel serve --all starts it.\n");
}

TEST_F(GatewayE2E, MetricsAfterAKnownSequence) {
  // Keep-alive 0: each request loads the engine and it goes as soon as the request ends.
  auto bg = start({"--keep-alive", "0"});
  ASSERT_EQ(call(h.port, "POST", "/v1/chat/completions", chat("tiny")).status, 200);
  ASSERT_TRUE(testing::eventually([&] { return loaded(h).empty(); }));
  Json streamed = *parseJSON(chat("tiny", true));
  streamed["stream_options"] = Json{{"include_usage", true}};
  ASSERT_EQ(call(h.port, "POST", "/v1/chat/completions", encodeJSON(streamed, false)).status, 200);
  ASSERT_EQ(call(h.port, "POST", "/v1/chat/completions", chat("nobody")).status, 404);
  ASSERT_TRUE(testing::eventually([&] { return loaded(h).empty(); }));

  auto metrics = call(h.port, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.head.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // "hi" is one prompt token; "Hello from tiny. You said: hi" six completion tokens.
  for (const std::string line : {
           "# TYPE tarvinel_requests_total counter",
           "tarvinel_requests_total{model=\"tiny\",code=\"200\",dialect=\"openai\"} 2",
           "tarvinel_request_duration_seconds_count{model=\"tiny\"} 2",
           "tarvinel_request_duration_seconds_bucket{model=\"tiny\",le=\"+Inf\"} 2",
           "tarvinel_time_to_first_byte_seconds_count{model=\"tiny\"} 2",
           "tarvinel_model_loads_total{model=\"tiny\",result=\"ok\"} 2",
           "tarvinel_model_load_duration_seconds_count{model=\"tiny\"} 2",
           "tarvinel_model_unloads_total{model=\"tiny\",reason=\"idle\"} 2",
           "tarvinel_models_loaded 0",
           "tarvinel_prompt_tokens_total{model=\"tiny\"} 2",
           "tarvinel_completion_tokens_total{model=\"tiny\"} 12",
       }) {
    EXPECT_NE(metrics.body.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics.body;
  }
  EXPECT_EQ(metrics.body.find("nobody"), std::string::npos) << "an unknown model makes no series";
  EXPECT_EQ(h.run({"stop"}).exitCode, 0);
  auto ended = bg->wait();
  EXPECT_EQ(ended.exitCode, 0);
}

TEST_F(GatewayE2E, EnginesThatFailToLoadOrDieMidStream) {
  // No runtime at all: the gateway's log gives the reason the request got, not a pointer to an
  // engine log that was never written.
  {
    fs::rename(h.home + "/runtimes", h.tmp / "runtimes-aside");
    auto bg = start({});
    auto r = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"x"})");
    EXPECT_EQ(r.status, 503);
    std::string reason = (*parseJSON(r.body))["error"]["message"];
    EXPECT_EQ(h.run({"stop"}).exitCode, 0);
    bg->wait();
    std::string log = testing::readFile(h.home + "/server.log");
    auto line = log.find("loading tiny failed after ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find(": ", line), reason.size() + 3), ": " + reason + "\n") << log;
    EXPECT_EQ(log.find("tarvinel logs --model"), std::string::npos) << log;
    fs::rename(h.tmp / "runtimes-aside", h.home + "/runtimes");
  }
  // One that never answers its health probe: the request waits out the load timeout.
  {
    auto bg = start({"--load-timeout", "1s"}, {{"TARVINEL_ENGINE_HEALTH_FAIL", "1"}});
    auto r = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"x"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ((*parseJSON(r.body))["error"]["code"], "load_timeout");
    EXPECT_EQ((*parseJSON(r.body))["error"]["message"], "tiny did not load within 1s");
    EXPECT_TRUE(testing::eventually([&] { return loaded(h).empty(); })) << "the engine that never got ready is gone";
    EXPECT_EQ(h.run({"stop"}).exitCode, 0);
    bg->wait();
  }
  // One that exits at start: the answer carries its last words.
  {
    auto bg = start({}, {{"TARVINEL_ENGINE_EXIT", "3"}});
    auto r = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"x"})");
    EXPECT_EQ(r.status, 503);
    auto error = (*parseJSON(r.body))["error"];
    EXPECT_EQ(error["code"], "load_failed");
    EXPECT_EQ(error["type"], "server_error");
    EXPECT_EQ(error["message"], "the engine for tiny exited (exit status 3): tarvinel-engine: exiting with status 3");
    EXPECT_EQ(h.run({"stop"}).exitCode, 0);
    bg->wait();
    EXPECT_NE(
        testing::readFile(h.home + "/server.log")
            .find(": the engine for tiny exited (exit status 3): tarvinel-engine: exiting with status 3; tarvinel "
                  "logs --model tiny has the engine's output\n"),
        std::string::npos);
  }
  // One that floods its output before it exits: the reason still comes from the log's end, and
  // none of the flood passes through the gateway.
  {
    auto bg = start({}, {{"TARVINEL_ENGINE_FLOOD", "64"}, {"TARVINEL_ENGINE_EXIT", "3"}});
    [[maybe_unused]] const long before = residentKiB(bg->pid());  // unread under the sanitizer
    auto r = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"x"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ((*parseJSON(r.body))["error"]["message"],
              "the engine for tiny exited (exit status 3): tarvinel-engine: exiting with status 3");
    EXPECT_GE(fs::file_size(h.home + "/logs/tiny.log"), 64u << 20);
#ifndef TARVINEL_RESIDENT_MEMORY_INEXACT
    EXPECT_LT(residentKiB(bg->pid()) - before, 8 * 1024);
#endif
    EXPECT_EQ(call(h.port, "GET", "/v1/models").status, 200);
    EXPECT_EQ(h.run({"stop"}).exitCode, 0);
    bg->wait();
  }
  // One killed while it streams: the client's answer ends broken, and the next request loads
  // the model again.
  auto bg = start({}, {{"TARVINEL_ENGINE_TOKEN_DELAY", "0.05"}, {"TARVINEL_ENGINE_REPLY_WORDS", "40"}});
  platform::HttpRequest req;
  req.method = "POST";
  req.url = strprintf("http://127.0.0.1:%d/v1/chat/completions", h.port);
  req.body = chat("tiny", true);
  bool killed = false;
  auto broken = platform::httpFetch(Context(), req, nullptr, [&](std::string_view) -> Result<bool> {
    if (!killed) {  // the engine the gateway recorded: the one streaming now
      ::kill((*parseJSON(testing::readFile(h.home + "/engine.json")))["engines"][0]["pid"].get<int>(), SIGKILL);
    }
    killed = true;
    return true;
  });
  EXPECT_FALSE(broken) << "a stream cut short is no complete answer";
  ASSERT_TRUE(testing::eventually([&] { return loaded(h).empty(); }));
  EXPECT_EQ(call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"again"})").status, 200);
  std::string metrics = call(h.port, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("tarvinel_model_unloads_total{model=\"tiny\",reason=\"exited\"} 1\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tarvinel_model_loads_total{model=\"tiny\",result=\"ok\"} 2\n"), std::string::npos) << metrics;
  EXPECT_EQ(h.run({"stop"}).exitCode, 0);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(GatewayE2E, StopWhileAStreamAndAQueuedRequestWait) {
  auto bg = start({"--parallel", "1"}, {{"TARVINEL_ENGINE_TOKEN_DELAY", "0.2"}, {"TARVINEL_ENGINE_REPLY_WORDS", "50"}});
  std::atomic<bool> streaming{false};
  Result<platform::HttpResponse> streamEnd = platform::HttpResponse{};
  std::thread client([&] {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = strprintf("http://127.0.0.1:%d/v1/chat/completions", h.port);
    req.body = chat("tiny", true);
    streamEnd = platform::httpFetch(Context(), req, nullptr, [&](std::string_view) -> Result<bool> {
      streaming = true;
      return true;
    });
  });
  ASSERT_TRUE(testing::eventually([&] { return streaming.load(); }));
  Answer queued;
  std::thread waiting([&] { queued = call(h.port, "POST", "/v1/completions", R"({"model":"tiny","prompt":"x"})"); });
  std::this_thread::sleep_for(300ms);
  auto stop = h.run({"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  auto ended = bg->wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  client.join();
  waiting.join();
  EXPECT_FALSE(streamEnd) << "the stream was cut, not finished";
  EXPECT_NE(queued.status, 200);
  EXPECT_FALSE(fs::exists(h.home + "/engine.json")) << "every engine ended with the gateway";
}

}  // namespace
}  // namespace tarvinel
