// serve --all speaking the Ollama API in front of the stand-in engine: the version, the
// library as /api/tags lists it, a model as /api/show tells of it, the loaded models as /api/ps
// does, its error envelope, and pulls from the release service and the hub's stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/build_info.h"
#include "core/json.h"
#include "core/text.h"
#include "gateway_fixtures.h"
#include "hub/hub.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "release_fixtures.h"
#include "server.h"
#include "server_fixtures.h"

namespace tarvinel {
namespace {

using testing::call;

TEST(OllamaE2E, TheVersionTheLibraryAModelAndTheLoadedModels) {
  testing::ServerHome h;
  std::string keyFile = h.tmp / "key";
  // The newline ending the file is not part of the key: the header below is accepted without it.
  testing::writeFile(keyFile, "s3cret-key\n");
  ::chmod(keyFile.c_str(), 0600);
  // The model came from a pull: its record gives it a digest.
  std::string folder = (*parseJSON(h.run({"models", "--json"}).out))[0]["path"];
  // A made-up checksum. The digest comes from the record's name, size and checksum, so the size of
  // 12 need not match the file on disk either.
  const std::string sha = std::string(64, 'e');
  testing::writeFile(folder + "/.tarvinel-download.json",
                     R"({"name":"tiny","files":[{"name":"model.safetensors","size":12,"sha256":")" + sha + "\"}]}");
  auto bg = testing::startGateway(h, {"--api-key-file", keyFile});
  const std::vector<std::pair<std::string, std::string>> key = {{"Authorization", "Bearer s3cret-key"}};

  auto version = call(h.port, "GET", "/api/version", "", key);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(*parseJSON(version.body), Json({{"version", std::string(buildVersion())}}));

  auto tags = call(h.port, "GET", "/api/tags", "", key);
  ASSERT_EQ(tags.status, 200) << tags.body;
  Json listed = (*parseJSON(tags.body))["models"];
  ASSERT_EQ(listed.size(), 1U) << tags.body;
  EXPECT_EQ(listed[0]["name"], "tiny");
  EXPECT_EQ(listed[0]["model"], "tiny");
  // Here the digest is bare hex, whereas the models command puts "sha256:" in front of the same
  // value.
  EXPECT_EQ(listed[0]["digest"], platform::sha256Hex("model.safetensors\t12\t" + sha + "\n"));
  EXPECT_GT(listed[0]["size"].get<std::int64_t>(), 0);
  EXPECT_TRUE(listed[0]["modified_at"].get<std::string>().ends_with("Z")) << tags.body;
  EXPECT_EQ(listed[0]["details"]["format"], "safetensors");
  EXPECT_EQ(listed[0]["details"]["family"], "qwen3");
  EXPECT_EQ(listed[0]["details"]["families"], Json::array({"qwen3"}));

  // Starting the gateway loads nothing. The chat request that follows brings the model in, and
  // only then does /api/ps have an entry.
  EXPECT_EQ(*parseJSON(call(h.port, "GET", "/api/ps", "", key).body), Json({{"models", Json::array()}}));
  ASSERT_EQ(call(h.port, "POST", "/v1/chat/completions", testing::chat("tiny"), key).status, 200);
  auto ps = call(h.port, "GET", "/api/ps", "", key);
  Json loaded = (*parseJSON(ps.body))["models"];
  ASSERT_EQ(loaded.size(), 1U) << ps.body;
  EXPECT_EQ(loaded[0]["name"], "tiny");
  EXPECT_GT(loaded[0]["size"].get<std::int64_t>(), 0);
  EXPECT_EQ(loaded[0]["size_vram"], loaded[0]["size"]);
  EXPECT_EQ(loaded[0]["digest"], listed[0]["digest"]);
  // Idle, it unloads after the keep-alive (5 minutes): a time to come.
  EXPECT_GT(loaded[0]["expires_at"].get<std::string>(), formatTimeRFC3339(std::chrono::system_clock::now())) << ps.body;

  // What a model is and can do, from its folder.
  auto show = [&](const std::string& body) { return call(h.port, "POST", "/api/show", body, key); };
  auto shown = show(R"({"model":"tiny"})");
  ASSERT_EQ(shown.status, 200) << shown.body;
  Json about = *parseJSON(shown.body);
  EXPECT_EQ(about["details"]["family"], "qwen3");
  EXPECT_EQ(about["model_info"]["general.architecture"], "qwen3");
  // Fields of the model's config.json appear under its type as a prefix, so hidden_size becomes
  // qwen3.hidden_size.
  EXPECT_EQ(about["model_info"]["qwen3.hidden_size"], 1024);
  EXPECT_EQ(about["capabilities"], Json::array({"completion"}));
  // The folder is changed while the gateway runs, and the next answer must reflect it without a
  // restart. The template that mentions tools adds "tools", and the vision_config adds "vision".
  // The request after it also names the model with "name" instead of "model".
  auto config = *parseJSON(testing::readFile(folder + "/config.json"));
  config["vision_config"] = Json{{"image_size", 336}};
  testing::writeFile(folder + "/config.json", encodeJSON(config));
  testing::writeFile(folder + "/tokenizer_config.json",
                     R"({"chat_template":"{% if tools %}{{ tools | tojson }}{% endif %}{{ messages }}"})");
  about = *parseJSON(show(R"({"name":"tiny"})").body);
  EXPECT_EQ(about["capabilities"], Json::array({"completion", "tools", "vision"}));
  EXPECT_EQ(about["model_info"]["qwen3.vision_config"], Json({{"image_size", 336}}));
  auto missing = show(R"({"model":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*parseJSON(missing.body), Json({{"error", "model \"nope\" not found, try pulling it first"}}));
  auto unnamed = show(R"({"verbose":true})");
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(*parseJSON(unnamed.body), Json({{"error", "model: a model name is required"}}));

  // Ollama's envelope: the key, and a path it does not have.
  auto none = call(h.port, "GET", "/api/tags");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(*parseJSON(none.body), Json({{"error", "Incorrect API key provided."}}));
  // Routes that Ollama has but this gateway does not serve answer 501 and name the route; a path
  // unknown to both is a 404. Delete is tried with POST here and with DELETE below.
  for (const char* route : {"/api/delete", "/api/copy", "/api/create", "/api/push", "/api/embed", "/api/embeddings"}) {
    auto refused = call(h.port, "POST", route, R"({"model":"tiny"})", key);
    EXPECT_EQ(refused.status, 501) << route;
    EXPECT_EQ(*parseJSON(refused.body),
              Json({{"error", std::string(route) + " is not supported by tarvinel; use the tarvinel command"}}));
  }
  EXPECT_EQ(call(h.port, "DELETE", "/api/delete", R"({"model":"tiny"})", key).status, 501);
  auto unknown = call(h.port, "GET", "/api/nothing", "", key);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE((*parseJSON(unknown.body))["error"].is_string()) << unknown.body;
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

// One object per line; each must be JSON.
std::vector<Json> lines(const std::string& body) {
  std::vector<Json> out;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t nl = body.find('\n', at);
    auto parsed = parseJSON(body.substr(at, nl - at));
    EXPECT_TRUE(parsed) << body;
    if (parsed) out.push_back(*parsed);
    // Without this stop, npos + 1 would wrap round to 0 and the loop would start again at the
    // first line for ever. The substr above copes with npos by taking what is left, so a last line
    // without a newline is still read.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(OllamaE2E, ChatWholeStreamedWithToolsImagesAndItsKeepAlive) {
  testing::ServerHome h;
  auto bg = testing::startGateway(h, {}, {{"TARVINEL_ENGINE_TOOL_CALL", R"(find:{"q":"x"})"}});
  auto chat = [&](const std::string& body) { return call(h.port, "POST", "/api/chat", body); };

  // Streamed by default: a line per word, then the last with the counts and the times.
  auto streamed = chat(R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"options":{"num_ctx":8192}})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.head.header("Content-Type"), "application/x-ndjson");
  auto got = lines(streamed.body);
  ASSERT_GE(got.size(), 3U) << streamed.body;
  std::string text;
  // Stops one short of the end, because the last line carries the counts and not a piece of the
  // text. Joined, the pieces must give the reply with its spaces intact.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i]["done"], false);
    EXPECT_EQ(got[i]["model"], "tiny");
    EXPECT_EQ(got[i]["message"]["role"], "assistant");
    text += got[i]["message"]["content"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello from tiny. You said: hi");
  const Json& last = got.back();
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["done_reason"], "stop");
  // One per word of the reply: Hello, from, tiny., You, said:, hi.
  EXPECT_EQ(last["eval_count"], 6);
  EXPECT_GT(last["prompt_eval_count"].get<int>(), 0);
  EXPECT_GT(last["total_duration"].get<std::int64_t>(), last["eval_duration"].get<std::int64_t>());
  // An option the gateway cannot honour does not fail the request; it is noted in the server's
  // log.
  EXPECT_NE(testing::readFile(h.home + "/server.log").find("tiny: the option num_ctx is ignored"), std::string::npos);

  // Whole, cut at num_predict, with an image.
  const std::string png = "iVBORw0KGgo=";  // the PNG signature
  // Three tokens are three words, so the reply ends after "tiny. " with its trailing space, and
  // the reason is "length" instead of "stop". The same image is sent again below without the
  // limit, since the cut reply ends before it mentions images.
  auto whole = chat(R"({"model":"tiny","stream":false,"options":{"num_predict":3},"messages":[
      {"role":"system","content":"Be brief."},{"role":"user","content":"see","images":[")" +
                    png + R"("]}]})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  Json one = *parseJSON(whole.body);
  EXPECT_EQ(one["message"]["content"], "Hello from tiny. ");
  EXPECT_EQ(one["done_reason"], "length");
  auto seen = chat(R"({"model":"tiny","stream":false,"messages":[{"role":"user","content":"see","images":[")" + png +
                   R"("]}]})");
  EXPECT_NE((*parseJSON(seen.body))["message"]["content"].get<std::string>().find("images: 1"), std::string::npos)
      << seen.body;

  // A tool call, streamed, then its result.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"find","parameters":{"type":"object"}}}])";
  auto calling = lines(chat(R"({"model":"tiny",)" + tools + R"(,"messages":[{"role":"user","content":"look"}]})").body);
  ASSERT_GE(calling.size(), 2U);
  // The call is on the line before the closing one, with its arguments as an object and not as a
  // string of JSON.
  EXPECT_EQ(calling[calling.size() - 2]["message"]["tool_calls"],
            Json::parse(R"([{"function":{"name":"find","arguments":{"q":"x"}}}])"));
  // The tools are offered again, but the conversation now ends with a tool's result, so the engine
  // answers in text and echoes that result.
  auto answered = chat(R"({"model":"tiny","stream":false,)" + tools + R"(,"messages":[
      {"role":"user","content":"look"},
      {"role":"assistant","content":"","tool_calls":[{"function":{"name":"find","arguments":{"q":"x"}}}]},
      {"role":"tool","content":"found it","tool_name":"find"}]})");
  EXPECT_EQ((*parseJSON(answered.body))["message"]["content"], "Hello from tiny. You said: found it") << answered.body;

  // keep_alive 0: the engine goes once the request ends.
  ASSERT_EQ(chat(R"({"model":"tiny","stream":false,"keep_alive":0,"messages":[]})").status, 200);
  // Polled, because the engine is unloaded after the answer has been sent and may still be listed
  // for a moment.
  EXPECT_TRUE(testing::eventually([&] { return (*parseJSON(call(h.port, "GET", "/api/ps").body))["models"].empty(); }));

  // generate: the text as response, whole or a line at a time; raw goes to the completions.
  auto generate = [&](const std::string& body) { return call(h.port, "POST", "/api/generate", body); };
  auto generated = *parseJSON(generate(R"({"model":"tiny","prompt":"hi","system":"s","stream":false})").body);
  EXPECT_EQ(generated["response"], "Hello from tiny. You said: hi");
  EXPECT_EQ(generated["done"], true);
  EXPECT_FALSE(generated.contains("message"));
  auto pieces = lines(generate(R"({"model":"tiny","prompt":"hi"})").body);
  ASSERT_GE(pieces.size(), 2U);
  std::string response;
  // The closing line is included this time, so it too needs a string under response, and one that
  // adds nothing to the text.
  for (const auto& p : pieces) response += p["response"].get<std::string>();
  EXPECT_EQ(response, "Hello from tiny. You said: hi");
  EXPECT_EQ(pieces.back()["done_reason"], "stop");
  // With raw the prompt reaches the engine as written, its [INST] marks included, as the echo
  // shows.
  auto raw = *parseJSON(generate(R"({"model":"tiny","prompt":"[INST]hi[/INST]","raw":true,"stream":false})").body);
  EXPECT_NE(raw["response"].get<std::string>().find("[INST]hi[/INST]"), std::string::npos) << raw.dump();

  // Without a prompt: a preload, then with keep_alive 0 an unload.
  auto preload = *parseJSON(generate(R"({"model":"tiny"})").body);
  EXPECT_EQ(preload["done_reason"], "load");
  EXPECT_EQ(preload["done"], true);
  EXPECT_EQ((*parseJSON(call(h.port, "GET", "/api/ps").body))["models"].size(), 1U);
  EXPECT_EQ((*parseJSON(generate(R"({"model":"tiny","keep_alive":0})").body))["done_reason"], "unload");
  EXPECT_TRUE(testing::eventually([&] { return (*parseJSON(call(h.port, "GET", "/api/ps").body))["models"].empty(); }));
  // Unloading a model that is no longer loaded gives the same answer, so a client may repeat it.
  EXPECT_EQ((*parseJSON(generate(R"({"model":"tiny","keep_alive":0})").body))["done_reason"], "unload");

  // What cannot be asked, in Ollama's envelope.
  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"messages":[]})", 400, "model: a model name is required"},
      {R"({"model":"tiny"})", 400, "messages: Field required"},
      {R"({"model":"tiny","messages":[{"role":"robot","content":"x"}]})", 400,
       "messages.0.role: Input should be 'system', 'user', 'assistant' or 'tool'"},
      {R"({"model":"tiny","messages":[{"role":"user","images":["%%%"]}]})", 400,
       "messages.0.images.0: Input is not valid base64 data"},
      {R"({"model":"tiny","messages":[],"format":7})", 400, "format: Input should be 'json' or a JSON schema"},
      {R"({"model":"nope","messages":[]})", 404, "model \"nope\" not found, try pulling it first"},
  };
  for (const auto& b : bad) {
    auto answer = chat(b.body);
    EXPECT_EQ(answer.status, b.status) << b.body;
    EXPECT_EQ(*parseJSON(answer.body), Json({{"error", b.error}})) << b.body;
  }
  auto metrics = call(h.port, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("dialect=\"ollama\""), std::string::npos) << metrics;
  bg->signal(SIGTERM);
  EXPECT_EQ(bg->wait().exitCode, 0);
}

// A gateway with a key, in front of a release service whose catalog lists qwen3:0.6b (its
// weights 64 KiB) and a hub with Qwen/Qwen3-8B.
struct OllamaPull : ::testing::Test {
  testing::ServerHome h;
  releasekit::Server service;
  std::string keyFile = h.tmp / "key";
  // Declared after the home and the service, and so destroyed before them. It stays null when
  // SetUp skips the test, and a test that stops the gateway itself resets it.
  std::unique_ptr<testing::Background> gateway;
  const std::vector<std::pair<std::string, std::string>> key = {{"Authorization", "Bearer s3cret-key"}};

  void SetUp() override {
    // The program accepts a catalog signed for the public key it was built with. With a different
    // key the fixture's catalog would be refused and the pulls would fail for that reason, so the
    // tests are skipped.
    if (std::string(BUILT_RELEASE_PUBLIC_KEY) != testing::devPublicKey()) {
      GTEST_SKIP() << "tarvinel was built without the development release key";
    }
    testing::writeFile(keyFile, "s3cret-key\n");
    ::chmod(keyFile.c_str(), 0600);
    // 64 << 10 is 65536 bytes. The tests that slow the transfer down rely on this size to have
    // time to act in the middle of it.
    testing::publishModel(service, "qwen3:0.6b", h.tmp / "source", {.bytesPerShard = 64 << 10});
    std::string hubSource = testing::writeModelFolder(h.tmp / "hub-source", {.shards = 2});
    releasekit::publishHubRepository(service, releasekit::hubRepositoryFromFolder("Qwen/Qwen3-8B", hubSource));
    gateway = testing::startGateway(h, {"--api-key-file", keyFile},
                                    {{"TARVINEL_API_URL", service.base()}, {"TARVINEL_HF_URL", service.base()}});
  }
  void TearDown() override {
    // TearDown also runs after a skip, when no gateway was started.
    if (!gateway) return;
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait().exitCode, 0);
  }
  testing::Answer pull(const std::string& body) { return call(h.port, "POST", "/api/pull", body, key); }
  std::vector<std::string> listed() {
    // An answer that does not parse gives an empty list, which then fails the caller's comparison.
    // The names keep the order in which the gateway lists them.
    std::vector<std::string> names;
    auto tags = parseJSON(call(h.port, "GET", "/api/tags", "", key).body);
    if (tags) {
      for (const auto& m : (*tags)["models"]) names.push_back(m["name"]);
    }
    return names;
  }
  // Looks for requests for model files. Reading the catalog is a request as well, but does not
  // count, since even a refused pull may need it.
  bool fetchedAFile() const {
    auto requests = service.requests();
    return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path.starts_with("/files/"); });
  }
};

TEST_F(OllamaPull, ARefusedPullWritesNothing) {
  // Another pull, update or removal holds the lock.
  {
    // Held by the test in place of another operation. It is let go at the end of the block, so
    // that the refusals below come from the request and not from the lock.
    auto held = platform::lockFile(h.home + "/download.lock");
    ASSERT_TRUE(held) << held.error().text();
    auto busy = pull(R"({"model":"qwen3:0.6b"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(*parseJSON(busy.body), Json({{"error", "another tarvinel operation is active (download.lock)"}}));
  }
  struct Refused {
    std::string body;
    int status;
    std::string error;  // empty: whatever the hub's stand-in says
  } refused[] = {
      {R"({"model":"nope"})", 404, "model \"nope\" is not in the signed catalog"},
      {R"({"model":"Qwen/Qwen3-8B"})", 404,
       "model \"Qwen/Qwen3-8B\" is not in the signed catalog; for a Hugging Face repository pull hf.co/Qwen/Qwen3-8B"},
      {R"({"model":"hf.co/nobody/nothing"})", 404, ""},
      {R"({"model":"hf.co/not a repository"})", 400, ""},
      {R"({"stream":false})", 400, "model: a model name is required"},
  };
  for (const auto& r : refused) {
    auto answer = pull(r.body);
    EXPECT_EQ(answer.status, r.status) << r.body << ": " << answer.body;
    auto body = parseJSON(answer.body);
    ASSERT_TRUE(body && (*body)["error"].is_string()) << answer.body;
    if (!r.error.empty()) {
      EXPECT_EQ((*body)["error"], r.error) << r.body;
    }
  }
  // No key is passed here, so even a model that is in the catalog cannot be pulled.
  EXPECT_EQ(call(h.port, "POST", "/api/pull", R"({"model":"qwen3:0.6b"})").status, 401);
  // Checked after the whole run of refusals: no file was requested, and the library still holds
  // just the model it began with.
  EXPECT_FALSE(fetchedAFile());
  EXPECT_EQ(listed(), std::vector<std::string>{"tiny"});
}

TEST_F(OllamaPull, AClientThatLeavesStopsThePullWhichThenResumes) {
  // 65536 bytes at 16384 a second take about four seconds, long enough to see part of the file
  // arrive and leave before the rest.
  service.setFault("/files/model.safetensors", releasekit::Fault{.bytesPerSecond = 16 << 10});
  const std::string body = R"({"model":"qwen3:0.6b"})";
  std::string partial;
  {
    // A raw connection, because the client has to go away in the middle of the answer. The end of
    // the block destroys it, and that is the departure being tested.
    testing::RawClient client(h.port);
    client.send(
        "POST /api/pull HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s3cret-key\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    auto got = client.receiveUntil("\"status\":\"pulling model.safetensors\"");
    // The status is already sent as 200 while the files are still coming, so a later failure can
    // be told only inside the stream.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << got;
    EXPECT_NE(got.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << got;
    // Some of the weights have come when the client goes.
    ASSERT_TRUE(testing::eventually([&] {
      std::error_code ec;
      // The gateway is changing this tree at the same time, so the walk uses error codes: a file
      // that vanishes ends this attempt, and the next one tries again, instead of throwing.
      for (auto it = std::filesystem::recursive_directory_iterator(h.home, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "model.safetensors.part" && it->file_size(ec) > 0 && !ec) partial = it->path();
      }
      return !partial.empty();
    }));
  }
  // The pull lets the lock go and keeps what came.
  ASSERT_TRUE(testing::eventually([&] { return platform::lockFile(h.home + "/download.lock").has_value(); }));
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0U);
  EXPECT_LT(kept, 64U << 10);
  EXPECT_EQ(listed(), std::vector<std::string>{"tiny"});
  EXPECT_NE(testing::readFile(h.home + "/server.log")
                .find("a pull of qwen3:0.6b through the API stopped before its end; pulling it again resumes it"),
            std::string::npos);

  // Pulled again, whole: the transfer goes on from what was kept.
  service.setFault("/files/model.safetensors", {});
  // Forgets the first pull's requests, so that the range checked below can come only from the
  // second.
  service.clearRequests();
  auto again = pull(R"({"model":"qwen3:0.6b","stream":false})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.head.header("Content-Type"), "application/json");
  EXPECT_EQ(*parseJSON(again.body), Json({{"status", "success"}}));
  bool resumed = false;
  for (const auto& r : service.requests()) {
    // If 20480 bytes were kept, for example, the request must ask for "bytes=20480-". A transfer
    // begun afresh would not match, because kept is above zero.
    if (r.path == "/files/model.safetensors") resumed = r.range.starts_with("bytes=" + std::to_string(kept) + "-");
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(listed(), (std::vector<std::string>{"qwen3:0.6b", "tiny"}));
  // The running gateway serves the new model without a restart.
  auto chat = call(h.port, "POST", "/api/chat",
                   R"({"model":"qwen3:0.6b","stream":false,"messages":[{"role":"user","content":"hi"}]})", key);
  EXPECT_EQ((*parseJSON(chat.body))["message"]["content"], "Hello from qwen3:0.6b. You said: hi") << chat.body;
}

TEST_F(OllamaPull, AStopEndsAPullInFlightWithItsReason) {
  // At 1024 bytes a second the 65536 bytes would take about 64 seconds, so the signal below
  // arrives long before the pull could finish.
  service.setFault("/files/model.safetensors", releasekit::Fault{.bytesPerSecond = 1 << 10});
  const std::string body = R"({"model":"qwen3:0.6b"})";
  testing::RawClient client(h.port);
  client.send(
      "POST /api/pull HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s3cret-key\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_NE(client.receiveUntil("\"status\":\"pulling model.safetensors\"").find("200 OK"), std::string::npos);
  gateway->signal(SIGTERM);
  EXPECT_EQ(gateway->wait().exitCode, 0);
  // The process has ended and been waited for. Reset, it is not signalled a second time by
  // TearDown.
  gateway.reset();
  auto got = client.receiveUntil("", true);
  EXPECT_NE(got.find("{\"error\":\"the gateway is stopping\"}\n"), std::string::npos) << got;
  // The zero-length chunk that ends a chunked HTTP body. With it the client can tell a finished
  // answer that carries an error from a connection that broke.
  EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream ends whole: " << got;
}

TEST_F(OllamaPull, AHubRepositoryStreamsEachOfItsFiles) {
  auto pulled = pull(R"({"model":"hf.co/Qwen/Qwen3-8B"})");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  auto got = lines(pulled.body);
  ASSERT_GE(got.size(), 2U) << pulled.body;
  EXPECT_EQ(got.back(), Json({{"status", "success"}}));
  // The last word on each file: all of it, with its checksum as the digest.
  std::map<std::string, Json> last;
  // Later lines replace earlier ones with the same status, which leaves the final progress of each
  // file. The loop leaves out the closing success line, since it has no counts or digest.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) last[got[i]["status"]] = got[i];
  EXPECT_TRUE(last.contains("pulling model-00001-of-00002.safetensors")) << pulled.body;
  EXPECT_TRUE(last.contains("pulling config.json")) << pulled.body;
  for (const auto& [status, line] : last) {
    EXPECT_EQ(line["completed"], line["total"]) << status;
    // Seven characters of prefix and 64 hex digits, 71 in total.
    EXPECT_EQ(line["digest"].get<std::string>().size(), std::string("sha256:").size() + 64) << status;
  }
  auto names = listed();
  // The repository is registered under the name hfName derives from it, and the running gateway
  // lists it at once.
  EXPECT_NE(std::find(names.begin(), names.end(), hub::hfName("Qwen/Qwen3-8B")), names.end()) << pulled.body;
}

}  // namespace
}  // namespace tarvinel
