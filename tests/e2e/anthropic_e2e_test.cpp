// serve --all speaking the Anthropic Messages API in front of the stand-in engine: a message
// whole and streamed (text, a tool call), its errors in Anthropic's envelope, the key as
// x-api-key, token counts, the model list in Anthropic's shape and the dialect in the metrics.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "core/json.h"
#include "gateway_fixtures.h"
#include "server_fixtures.h"

namespace tarvinel {
namespace {

using testing::call;
using testing::ServerHome;

// Every test in this fixture gets a gateway of its own, so counters start from nothing and no test
// sees another's requests. The order of the fields matters: keyFile is built from h.tmp, so h has
// to be declared before it.
struct AnthropicE2E : ::testing::Test {
  ServerHome h;
  std::string keyFile = h.tmp / "key";
  std::unique_ptr<testing::Background> bg;
  // The headers post sends with each request: the key, a version and a beta name the gateway has
  // to put up with.
  std::vector<std::pair<std::string, std::string>> key = {
      {"x-api-key", "s3cret-key"}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "whatever-2025"}};

  void SetUp() override {
    // The file ends in a newline and the x-api-key header does not, so the gateway must drop it
    // before comparing, or every call here would be refused.
    testing::writeFile(keyFile, "s3cret-key\n");
    ::chmod(keyFile.c_str(), 0600);
    // The tool call is written as name, colon, arguments: the streamed test gets back a call to
    // find whose input is {"q":"x"}.
    bg = testing::startGateway(h, {"--api-key-file", keyFile}, {{"TARVINEL_ENGINE_TOOL_CALL", R"(find:{"q":"x"})"}});
  }
  // Part of each test: the gateway must still answer SIGTERM with a normal exit after whatever the
  // test sent it.
  void TearDown() override {
    bg->signal(SIGTERM);
    EXPECT_EQ(bg->wait().exitCode, 0);
  }
  // Checks the status and hands back the parsed body. The checks are EXPECTs because gtest's
  // ASSERTs need a function returning void; after a body that does not parse, the caller gets a
  // null Json and its own checks fail in turn.
  Json post(const std::string& path, const std::string& body, int status = 200) {
    auto answer = call(h.port, "POST", path, body, key);
    EXPECT_EQ(answer.status, status) << answer.body;
    auto parsed = parseJSON(answer.body);
    EXPECT_TRUE(parsed) << answer.body;
    return parsed ? *parsed : Json();
  }
};

TEST_F(AnthropicE2E, AMessageWholeAndCutAtItsMaxTokens) {
  Json m = post("/v1/messages", R"({"model":"tiny","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(m["type"], "message");
  EXPECT_EQ(m["model"], "tiny");
  EXPECT_TRUE(m["id"].get<std::string>().starts_with("msg_"));
  EXPECT_EQ(m["content"][0]["text"], "Hello from tiny. You said: hi");
  EXPECT_EQ(m["stop_reason"], "end_turn");
  EXPECT_TRUE(m["stop_sequence"].is_null());
  EXPECT_EQ(m["usage"]["input_tokens"], 1);
  EXPECT_EQ(m["usage"]["output_tokens"], 6);

  // The path without /v1 is served too. With max_tokens 3 the text stops after three words, and
  // the third keeps the space that follows it.
  Json cut = post("/messages", R"({"model":"tiny","max_tokens":3,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(cut["content"][0]["text"], "Hello from tiny. ");
  EXPECT_EQ(cut["stop_reason"], "max_tokens");

  // An image goes to the engine as an image part.
  Json seen = post("/v1/messages", R"({"model":"tiny","max_tokens":64,"messages":[{"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},
      {"type":"text","text":"what"}]}]})");
  EXPECT_EQ(seen["content"][0]["text"], "Hello from tiny. You said: what images: 1");

  // Counting needs no max_tokens. The whole object is compared, so an extra field fails, and the
  // count equals the input_tokens reported for the same message above.
  Json count = post("/v1/messages/count_tokens", R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(count, Json({{"input_tokens", 1}}));
}

TEST_F(AnthropicE2E, AStreamedToolCallAndItsResult) {
  const std::string tools = R"("tools":[{"name":"find","input_schema":{"type":"object"}}])";
  auto answer = call(h.port, "POST", "/v1/messages",
                     R"({"model":"tiny","max_tokens":64,"stream":true,)" + tools +
                         R"(,"messages":[{"role":"user","content":"look"}]})",
                     key);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.head.header("Content-Type"), "text/event-stream");
  std::vector<std::string> types;
  std::string json;
  // Walks the events by their data lines. The payload starts 6 characters after the match, the
  // length of "data: ", and ends at the blank line: with a match at 20 and the blank line at 50,
  // it is the 24 characters from 26.
  for (std::size_t at = 0; (at = answer.body.find("data: ", at)) != std::string::npos;) {
    std::size_t end = answer.body.find("\n\n", at);
    auto e = parseJSON(answer.body.substr(at + 6, end - at - 6));
    ASSERT_TRUE(e) << answer.body;
    types.push_back((*e)["type"].get<std::string>());
    if ((*e)["type"] == "content_block_start") EXPECT_EQ((*e)["content_block"]["name"], "find");
    // The tool's arguments come as fragments that need not be valid JSON one by one; only the
    // joined text is compared, after the loop.
    if ((*e)["type"] == "content_block_delta") json += (*e)["delta"]["partial_json"].get<std::string>();
    if ((*e)["type"] == "message_delta") EXPECT_EQ((*e)["delta"]["stop_reason"], "tool_use");
    at = end;
  }
  // The list is exact in order and number, so a ping or a second content block would fail it as
  // well.
  EXPECT_EQ(types,
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(json, R"({"q":"x"})");

  // The result goes back as a tool message; the engine answers it in text.
  Json m = post("/v1/messages", R"({"model":"tiny","max_tokens":64,)" + tools + R"(,"messages":[
      {"role":"user","content":"look"},
      {"role":"assistant","content":[{"type":"tool_use","id":"call_tarvinel","name":"find","input":{"q":"x"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_tarvinel","content":"found it"}]}]})");
  EXPECT_EQ(m["content"][0]["text"], "Hello from tiny. You said: found it");
}

// A stream whose engine is slow between words is kept alive with pings, inside its message only.
TEST(AnthropicStream, AQuietStreamIsPingedInsideItsMessage) {
  // Not a test of the fixture, since it needs an engine and a gateway with other timings: the ping
  // interval is set shorter than the engine's delay between words. No key file is given, so the
  // call sends no key.
  ServerHome h;
  auto bg =
      testing::startGateway(h, {}, {{"TARVINEL_TEST_PING_EVERY_MS", "100"}, {"TARVINEL_ENGINE_TOKEN_DELAY", "0.35"}});
  auto answer = call(h.port, "POST", "/v1/messages",
                     R"({"model":"tiny","max_tokens":3,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> types;
  int pings = 0;
  // Reads the event lines this time. The type runs from 7 characters after the match to the end of
  // its line, and ++at steps past the match so that the next search finds a later one.
  for (std::size_t at = 0; (at = answer.body.find("event: ", at)) != std::string::npos; ++at) {
    std::string type = answer.body.substr(at + 7, answer.body.find('\n', at) - at - 7);
    if (type == "ping") {
      ++pings;
      EXPECT_FALSE(types.empty()) << "a ping before message_start:\n" << answer.body;
      EXPECT_NE(types.back(), "message_stop") << answer.body;
      EXPECT_NE(answer.body.find("event: ping\ndata: {\"type\":\"ping\"}\n\n", at), std::string::npos);
    } else {
      // Pings stay out of types, so when one comes the last entry is the message event before it,
      // and the comparison below holds however many pings arrived.
      types.push_back(type);
    }
  }
  // A lower bound, as the exact number depends on timing.
  EXPECT_GE(pings, 2) << answer.body;
  // Three deltas for max_tokens 3: one for each word.
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_delta", "content_block_stop",
                                             "message_delta", "message_stop"}))
      << answer.body;
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

TEST_F(AnthropicE2E, ErrorsTheKeyTheModelListAndTheMetrics) {
  struct Case {
    std::string path, body;
    int status;
    std::string type, message;
  };
  // The first and third bodies both have an empty messages list, yet the answers name the missing
  // max_tokens and the unknown model, so those are reported ahead of it.
  const Case cases[] = {
      {"/v1/messages", R"({"model":"tiny","messages":[]})", 400, "invalid_request_error", "max_tokens: Field required"},
      {"/v1/messages", "{nope", 400, "invalid_request_error", "The request body is not valid JSON."},
      {"/v1/messages", R"({"model":"nothing","max_tokens":1,"messages":[]})", 404, "not_found_error",
       "The model 'nothing' does not exist."},
  };
  for (const auto& c : cases) {
    Json e = post(c.path, c.body, c.status);
    EXPECT_EQ(e["type"], "error") << c.body;
    EXPECT_EQ(e["error"]["type"], c.type) << c.body;
    EXPECT_EQ(e["error"]["message"], c.message) << c.body;
  }
  // The key is wrong in its last character only. The body lacks max_tokens too, so a 401 instead
  // of a 400 shows that the key is judged before the body.
  auto wrong = call(h.port, "POST", "/v1/messages", "{}", {{"x-api-key", "s3cret-kez"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ((*parseJSON(wrong.body))["error"]["type"], "authentication_error");
  EXPECT_EQ(call(h.port, "GET", "/v1/models", "", {{"x-api-key", "s3cret-key"}}).status, 200)
      << "x-api-key opens every route";

  // Sent with all of the fixture's headers, the version among them; here the shape of the list is
  // checked, where the call above looks at the status only.
  auto models = call(h.port, "GET", "/v1/models", "", key);
  auto list = parseJSON(models.body);
  ASSERT_TRUE(list) << models.body;
  EXPECT_EQ((*list)["has_more"], false);
  EXPECT_EQ((*list)["first_id"], "tiny");
  EXPECT_EQ((*list)["data"][0]["type"], "model");
  EXPECT_EQ((*list)["data"][0]["display_name"], "tiny");
  EXPECT_TRUE((*list)["data"][0]["created_at"].is_string());

  // The one message to tiny in this test that succeeds, hence the count of 1: the failed posts
  // above carry other codes. The newline in the expected text keeps a count such as 10 from
  // matching.
  post("/v1/messages", R"({"model":"tiny","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  auto metrics = call(h.port, "GET", "/metrics", "", key);
  EXPECT_NE(metrics.body.find("tarvinel_requests_total{model=\"tiny\",code=\"200\",dialect=\"anthropic\"} 1\n"),
            std::string::npos)
      << metrics.body;
}

}  // namespace
}  // namespace tarvinel
