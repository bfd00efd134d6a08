// The Ollama API's shapes of the library: a model as /api/show tells of it, the loaded ones as
// /api/ps lists them, its chat both ways, and its pull's request, statuses and progress lines.
#include "server/ollama.h"
#include "server/ollama_pull.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "test_support.h"

namespace tarvinel::server::ollama {
namespace {

TEST(OllamaShapes, ShowReadsTheFolderAndAllItsTemplateForms) {
  testing::TempDir dir;
  // The trailing 0 is the modification time in Unix seconds, which is why modified_at below is the
  // start of 1970.
  RegistrySnapshot::Listed listed{tarvinel::Model{"m", dir.path(), "llama"}, 0};
  // No config.json: the registered type, and text completion alone.
  Json bare = *parseJSON(showBody(listed));
  EXPECT_EQ(bare["model_info"], Json({{"general.architecture", "llama"}}));
  EXPECT_EQ(bare["capabilities"], Json::array({"completion"}));
  EXPECT_EQ(bare["modified_at"], "1970-01-01T00:00:00Z");

  testing::writeFile(dir / "config.json", R"({"model_type":"gemma3","vision_config":{},"num_hidden_layers":2})");
  // The template may be a single string, a list of named templates, or a file of its own. Tools
  // count as supported when a template mentions them, in the list case even though only the second
  // entry does. Text that is not JSON means no tools, not an error.
  struct Case {
    const char* tokenizer;  // tokenizer_config.json
    const char* jinja;      // chat_template.jinja, when given
    bool tools;
  } cases[] = {
      {R"({"chat_template":"{{ messages }}"})", nullptr, false},
      {R"({"chat_template":[{"name":"default","template":"x"},{"name":"tool_use","template":"{{ tools }}"}]})", nullptr,
       true},
      {"{}", "{% for tool in tools %}{% endfor %}", true},
      {"not json", nullptr, false},
  };
  // The config.json written above stays for all the cases, so each expects "vision" and the gemma3
  // type, which now wins over the registered "llama". Calling showBody again with the same entry
  // works because it reads the folder anew.
  for (const auto& c : cases) {
    testing::writeFile(dir / "tokenizer_config.json", c.tokenizer);
    if (c.jinja) testing::writeFile(dir / "chat_template.jinja", c.jinja);
    Json shown = *parseJSON(showBody(listed));
    EXPECT_EQ(shown["model_info"]["general.architecture"], "gemma3") << c.tokenizer;
    EXPECT_EQ(shown["model_info"]["gemma3.num_hidden_layers"], 2);
    Json want = c.tools ? Json::array({"completion", "tools", "vision"}) : Json::array({"completion", "vision"});
    EXPECT_EQ(shown["capabilities"], want) << c.tokenizer;
    // Without this, a template file from one case would still be there for the next and could add
    // "tools" to it.
    std::filesystem::remove(dir / "chat_template.jinja");
  }
}

TEST(OllamaShapes, PsListsReadyEnginesWithTheirUnloadTime) {
  auto models = std::make_shared<std::map<std::string, RegistrySnapshot::Listed>>();
  (*models)["a"] = {tarvinel::Model{"a", "/nowhere/a", "qwen3"}, 0};
  (*models)["b"] = {tarvinel::Model{"b", "/nowhere/b", "qwen3"}, 0};
  RegistrySnapshot registry;
  registry.models = models;
  // Four entries that differ in what decides their listing: the first two are ready, the third has
  // its ready flag false, and the fourth is ready but its name "c" is not in the registry.
  EnginePool::Loaded busy{"a", 1000, 1, 0, true, 1, std::nullopt, std::nullopt};
  EnginePool::Loaded idle{"b", 2000, 0, 0, true, 2, Clock::now(), Clock::now() + std::chrono::hours(1)};
  EnginePool::Loaded loading{"b", 2000, 0, 1, false, 3, std::nullopt, std::nullopt};
  EnginePool::Loaded gone{"c", 10, 0, 0, true, 4, std::nullopt, std::nullopt};
  Json ps = (*parseJSON(psBody({busy, idle, loading, gone}, registry)))["models"];
  // Only busy and idle remain, in the order given. The loading entry shares the name "b" with the
  // idle one, so a second "b" here would mean that the ready flag was ignored.
  ASSERT_EQ(ps.size(), 2U) << ps.dump();
  EXPECT_EQ(ps[0]["name"], "a");
  EXPECT_EQ(ps[0]["size"], 1000);
  EXPECT_EQ(ps[0]["size_vram"], 1000);
  // An engine in use has no unload time, and the field is filled with the year 1 instead of being
  // left out.
  EXPECT_EQ(ps[0]["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(ps[0]["digest"], "");
  // One minute less than the hour set above leaves room for the time the test takes. Comparing as
  // text works because such timestamps run from the year down to the second, so they sort as the
  // times do.
  std::string inAnHour = formatTimeRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(59));
  EXPECT_GT(ps[1]["expires_at"].get<std::string>(), inAnHour);
}

TEST(OllamaChat, TheRequestBecomesTheEnginesChatCompletion) {
  // One request that touches most of the translation: settings that are renamed, dropped or passed
  // on, images without a declared type, and tool results that carry no call id.
  auto ask = chatRequest(*parseJSON(R"({"model":"m","keep_alive":"10m","format":{"type":"object"},
      "options":{"temperature":0.5,"top_k":40,"seed":7,"stop":["END"],"num_predict":-1,"num_ctx":4096,"mirostat":1},
      "tools":[{"type":"function","function":{"name":"find"}}],
      "messages":[{"role":"system","content":"s"},
                  {"role":"user","content":"look","images":["iVBORw0KGgo=","/9j/4A=="]},
                  {"role":"assistant","content":"","tool_calls":[{"function":{"name":"find","arguments":{"q":1}}},
                                                                 {"function":{"name":"open","arguments":{}}}]},
                  {"role":"tool","content":"opened","tool_name":"open"},
                  {"role":"tool","content":"found"}]})"));
  ASSERT_TRUE(ask) << ask.error().text();
  EXPECT_EQ(ask->model, "m");
  EXPECT_TRUE(ask->stream);
  EXPECT_EQ(ask->keepAlive, std::optional<Clock::duration>(std::chrono::minutes(10)));
  // Options with no counterpart are reported by name, in the order they came. A num_predict of -1
  // is not among them: it means no limit, so it simply yields no max_tokens.
  EXPECT_EQ(ask->ignored, (std::vector<std::string>{"num_ctx", "mirostat"}));
  // Both sides are parsed again so that member order does not count. Calls get ids by position,
  // call_0 for find and call_1 for open. The first result names "open" and so takes call_1; the
  // second names nothing and takes the call still unanswered, call_0. Arguments turn from an
  // object into JSON text, and each image's media type has to come from its data.
  EXPECT_EQ(nlohmann::json::parse(ask->chat.dump()), nlohmann::json::parse(R"({"model":"m",
      "messages":[{"role":"system","content":"s"},
                  {"role":"user","content":[{"type":"text","text":"look"},
                      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},
                      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4A=="}}]},
                  {"role":"assistant","content":"","tool_calls":[
                      {"id":"call_0","type":"function","function":{"name":"find","arguments":"{\"q\":1}"}},
                      {"id":"call_1","type":"function","function":{"name":"open","arguments":"{}"}}]},
                  {"role":"tool","content":"opened","tool_call_id":"call_1"},
                  {"role":"tool","content":"found","tool_call_id":"call_0"}],
      "tools":[{"type":"function","function":{"name":"find"}}],
      "response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"}}},
      "temperature":0.5,"top_k":40,"seed":7,"stop":["END"],
      "stream":true,"stream_options":{"include_usage":true}})"));

  // With stream false, both stream and stream_options are absent from the engine's request, and a
  // num_predict of 5 becomes max_tokens 5. A keep_alive of 0 is a real duration of zero, not a
  // missing one.
  auto plainJSON = chatRequest(*parseJSON(R"({"model":"m","stream":false,"format":"json","keep_alive":0,
      "options":{"num_predict":5},"messages":[]})"));
  ASSERT_TRUE(plainJSON);
  EXPECT_FALSE(plainJSON->stream);
  EXPECT_EQ(plainJSON->keepAlive, std::optional<Clock::duration>(Clock::duration(0)));
  EXPECT_EQ(
      nlohmann::json::parse(plainJSON->chat.dump()),
      nlohmann::json::parse(R"({"model":"m","messages":[],"response_format":{"type":"json_object"},"max_tokens":5})"));
  // keepAlive nests two optionals to hold three answers: the outer one empty when nothing was
  // asked, the inner one empty for never unloading, and a duration otherwise. Code that tests only
  // the outer one would take "never" for a time.
  auto forever = chatRequest(*parseJSON(R"({"model":"m","keep_alive":-1,"messages":[]})"));
  ASSERT_TRUE(forever);
  ASSERT_TRUE(forever->keepAlive.has_value());  // asked for, and it is: never
  EXPECT_FALSE(forever->keepAlive->has_value());
  // Errors name the member by its dotted path, so a bad option can be found inside its object.
  EXPECT_EQ(chatRequest(*parseJSON(R"({"model":"m","messages":[],"options":{"temperature":"hot"}})")).error().text(),
            "options.temperature: Input should be a valid number");
  EXPECT_EQ(chatRequest(*parseJSON(R"({"model":"m","messages":[],"stream":"yes"})")).error().text(),
            "stream: Input should be a valid boolean");
}

// The engine's stream: text, then a tool call whose arguments come in two pieces, its finish,
// the usage and the end.
const std::string kEngineStream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\\n\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\","
    "\"function\":{\"name\":\"find\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n"
    ": a comment\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}"
    "\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":4}}\n\n"
    "data: [DONE]\n\n";

// The lines without their times, which the gateway measures.
std::vector<nlohmann::json> timeless(const std::string& out) {
  std::vector<nlohmann::json> lines;
  // Only text that ends in a newline counts as a line; anything after the last newline is left out
  // of the result.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto line = nlohmann::json::parse(out.substr(at, nl - at));
    for (const char* t : {"created_at", "total_duration", "load_duration", "prompt_eval_duration", "eval_duration"}) {
      // The four durations are required on the closing line alone. created_at is exempt from the
      // check, and is removed like the others so that the comparison does not depend on the clock.
      EXPECT_TRUE(!line["done"].get<bool>() || line.contains(t) || std::string(t) == "created_at") << t;
      line.erase(t);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(OllamaChat, AStreamBecomesItsLinesWhereverItIsCut) {
  // Three of the engine's events fold into fewer lines: the pieces {"q": and 1} are joined and
  // parsed before the call is told once, as an object. The engine's finish reason "tool_calls"
  // becomes "stop", and the counts 7 and 4 from the usage event land on the closing line.
  const auto want = nlohmann::json::parse(R"([
      {"model":"m","message":{"role":"assistant","content":"Hel"},"done":false},
      {"model":"m","message":{"role":"assistant","content":"lo\n"},"done":false},
      {"model":"m","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"find","arguments":{"q":1}}}]},"done":false},
      {"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":7,"eval_count":4}])");
  // Tries every split into two pieces, both ends included, where one piece is empty. That covers
  // cuts inside an escape, between \r and \n, and between the two newlines that end an event, so
  // the translator must keep an unfinished event from one feed to the next.
  for (std::size_t cut = 0; cut <= kEngineStream.size(); ++cut) {
    auto t = chatAnswer("m", Clock::now());
    // The order is fixed: head first with the engine's status and type, then the feeds, then
    // finish once all bytes are in. A new translator is made for each cut, since it carries state.
    t->head(200, "text/event-stream");
    EXPECT_EQ(t->type("text/event-stream"), "application/x-ndjson");
    std::string out;
    t->feed(std::string_view(kEngineStream).substr(0, cut), out);
    t->feed(std::string_view(kEngineStream).substr(cut), out);
    ASSERT_TRUE(t->finish(out)) << cut;
    ASSERT_EQ(nlohmann::json(timeless(out)), want) << "cut at " << cut;
  }
  // Cut before its finish, or with a chunk that is not JSON: no done line.
  for (const std::string& engine :
       {kEngineStream.substr(0, kEngineStream.find(": a comment")), std::string("data: {\"choices\":[}\n\n")}) {
    auto t = chatAnswer("m", Clock::now());
    t->head(200, "text/event-stream");
    std::string out;
    t->feed(engine, out);
    // The first input stops after half of the tool's arguments, the second never parses. finish
    // must return false for both, and the absent done line keeps a client from taking a broken
    // answer for a complete one.
    EXPECT_FALSE(t->finish(out)) << engine;
    EXPECT_EQ(out.find("\"done\":true"), std::string::npos);
  }
}

// The common chat is written in one pass from its text: whenever that answers, it must be what
// the whole reading gives.
TEST(OllamaChat, TheCommonChatIsWrittenAsTheWholeReadingWritesIt) {
  // These vary what the one-pass reader has to cope with: an escaped character and a surrogate
  // pair, role after content, empty content, an empty message list, and spaces with the members in
  // another order.
  const char* common[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
      R"({"model":"m","stream":false,"messages":[{"role":"system","content":"s\u00e9 \ud83d\ude00"},
          {"content":"ok","role":"assistant"},{"role":"user","content":""}]})",
      R"( { "messages" : [ ] , "stream" : true , "model" : "qwen3:4b" } )",
  };
  for (const char* body : common) {
    auto quick = plainChatRequest(body);
    ASSERT_TRUE(quick) << body;
    auto whole = chatRequest(*parseJSON(body));
    ASSERT_TRUE(whole) << body;
    // Compared as parsed JSON, so the two ways may differ in spacing, member order and escapes but
    // not in meaning.
    EXPECT_EQ(nlohmann::json::parse(quick->body), nlohmann::json::parse(whole->chat.dump())) << body;
    EXPECT_EQ(quick->model, whole->model);
  }
  // The quick way must give no answer for these. Several are valid requests that the whole reading
  // has to handle, such as ones with images, options or a keep_alive; others are doubtful, such as
  // a repeated messages member or half a surrogate pair. A new member must be turned away here too
  // until the quick way writes it exactly as chatRequest does.
  const char* others[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi","images":[]}]})",
      R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
      R"({"model":"m","messages":[],"options":{}})",
      R"({"model":"m","messages":[],"keep_alive":0})",
      R"({"model":"m","messages":[],"stream":null})",
      R"({"model":"m","messages":[],"messages":[]})",
      R"({"model":"m"})",
      R"({"messages":[]})",
      R"({"model":"m","messages":[{"role":"user","content":"\ud83d"}]})",
  };
  for (const char* body : others) EXPECT_FALSE(plainChatRequest(body)) << body;
}

TEST(OllamaChat, GenerateIsAChatOfOneTurnOrThePromptAsGiven) {
  // The system text and the prompt become two messages, and the images join the prompt's message
  // as they do in a chat.
  auto ask = generateRequest(*parseJSON(R"({"model":"m","prompt":"hi","system":"s","images":["iVBORw0KGgo="]})"));
  ASSERT_TRUE(ask) << ask.error().text();
  EXPECT_EQ(ask->shape, Shape::Generate);
  EXPECT_FALSE(ask->loadOnly);
  EXPECT_EQ(nlohmann::json::parse(ask->chat["messages"].dump()), nlohmann::json::parse(R"([
      {"role":"system","content":"s"},
      {"role":"user","content":[{"type":"text","text":"hi"},
                                {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}])"));
  // Raw skips the chat form altogether: the prompt goes unchanged to the completions path, with no
  // messages list for a template to work on.
  auto raw = generateRequest(*parseJSON(R"({"model":"m","prompt":"<s>hi","raw":true,"stream":false})"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->shape, Shape::GenerateRaw);
  EXPECT_EQ(raw->path, "/v1/completions");
  EXPECT_EQ(nlohmann::json::parse(raw->chat.dump()), nlohmann::json::parse(R"({"model":"m","prompt":"<s>hi"})"));
  // A missing prompt and an empty one mean the same: load the model and generate nothing.
  for (const char* load : {R"({"model":"m"})", R"({"model":"m","prompt":""})"}) {
    auto asked = generateRequest(*parseJSON(load));
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->loadOnly) << load;
  }
  EXPECT_EQ(generateRequest(*parseJSON(R"({"model":"m","prompt":1})")).error().text(),
            "prompt: Input should be a valid string");
  // The number in the path is the image's index, counted from 0.
  EXPECT_EQ(generateRequest(*parseJSON(R"({"model":"m","prompt":"x","images":["%"]})")).error().text(),
            "images.0: Input is not valid base64 data");

  // The answer: a response for each piece, the completions' text when raw.
  for (Shape shape : {Shape::Generate, Shape::GenerateRaw}) {
    // The shape given here decides which engine field is read, delta.content or text, and that the
    // answer goes into "response" instead of "message".
    auto t = chatAnswer("m", Clock::now(), shape);
    t->head(200, "text/event-stream");
    std::string out;
    t->feed(shape == Shape::Generate ? R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                                       "\n\n"
                                     : R"(data: {"choices":[{"text":"a"}]})"
                                       "\n\n",
            out);
    // The finish and the end mark arrive in one feed, so a single call has to handle more than one
    // event. No usage was sent, and the answer still completes.
    t->feed("data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n", out);
    ASSERT_TRUE(t->finish(out));
    auto lines = timeless(out);
    ASSERT_EQ(lines.size(), 2U) << out;
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"model":"m","response":"a","done":false})"));
    EXPECT_EQ(lines[1]["response"], "");
    EXPECT_EQ(lines[1]["done"], true);
  }
}

TEST(OllamaChat, AWholeAnswerAndAnError) {
  auto t = chatAnswer("m", Clock::now());
  // The type passed to head selects the whole-answer reading: the body is one JSON document, and
  // the answer keeps its type instead of becoming lines.
  t->head(200, "application/json");
  EXPECT_EQ(t->type("application/json"), "application/json");
  std::string out;
  t->feed(R"({"choices":[{"message":{"role":"assistant","content":"hi","tool_calls":[
      {"id":"c","type":"function","function":{"name":"find","arguments":"{\"q\":1}"}}]},"finish_reason":"length"}],
      "usage":{"prompt_tokens":3,"completion_tokens":2}})",
          out);
  ASSERT_TRUE(t->finish(out)) << t->problem();
  auto one = nlohmann::json::parse(out);
  // The call's id and type are dropped, and its arguments turn from JSON text into an object, the
  // reverse of what the request does.
  EXPECT_EQ(one["message"], nlohmann::json::parse(R"({"role":"assistant","content":"hi",
      "tool_calls":[{"function":{"name":"find","arguments":{"q":1}}}]})"));
  EXPECT_EQ(one["done"], true);
  // Unlike "tool_calls" in a stream, the reason "length" is passed on as it is.
  EXPECT_EQ(one["done_reason"], "length");
  EXPECT_EQ(one["prompt_eval_count"], 3);
  EXPECT_EQ(one["eval_count"], 2);
  // A whole answer reports the same value for both durations.
  EXPECT_EQ(one["eval_duration"], one["total_duration"]);

  auto error = chatAnswer("m", Clock::now());
  error->head(503, "application/json");
  // feed and finish write into the caller's string, so it has to be emptied before another answer
  // is read from it.
  out.clear();
  error->feed(R"({"error":{"message":"busy"}})", out);
  // finish is true although the engine failed: it tells whether the reply could be translated, not
  // whether the engine succeeded. The nested error message is flattened to a plain string.
  ASSERT_TRUE(error->finish(out));
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"error":"busy"})"));
}

TEST(OllamaPull, TheRequestTheNamesItPullsAndTheStatusOfEachFailure) {
  struct Case {
    const char* body;
    const char* model;  // nullptr: refused with error
    bool stream;
    const char* error;
  };
  // An empty "model" is refused even though "name" holds "x", so "name" counts only when "model"
  // is absent. A stream that is not given defaults to true.
  const Case cases[] = {
      {R"({"model":"qwen3:0.6b"})", "qwen3:0.6b", true, ""},
      // The libraries send "name", and stream false unless asked.
      {R"({"name":"hf.co/Qwen/Qwen3-8B","stream":false,"insecure":false})", "hf.co/Qwen/Qwen3-8B", false, ""},
      {R"({"model":"","name":"x"})", nullptr, true, "model: a model name is required"},
      {R"({"model":7})", nullptr, true, "model: a model name is required"},
      {R"({})", nullptr, true, "model: a model name is required"},
      {R"({"model":"x","stream":"yes"})", nullptr, true, "stream: must be true or false"},
      {R"([1])", nullptr, true, "the request body is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto ask = pullRequest(*parseJSON(c.body));
    if (!c.model) {
      ASSERT_FALSE(ask) << c.body;
      EXPECT_EQ(ask.error().text(), c.error) << c.body;
      // A refused request holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(ask) << c.body << ": " << ask.error().text();
    EXPECT_EQ(ask->model, c.model);
    EXPECT_EQ(ask->stream, c.stream) << c.body;
  }

  // The hf.co/ prefix is cut off while a revision after @ stays. A full huggingface.co address
  // passes through whole. A plain owner/name is not taken for a hub reference: the host has to be
  // spelled out.
  EXPECT_EQ(hubReference("hf.co/Qwen/Qwen3-8B"), "Qwen/Qwen3-8B");
  EXPECT_EQ(hubReference("hf.co/Qwen/Qwen3-8B@v2"), "Qwen/Qwen3-8B@v2");
  EXPECT_EQ(hubReference("https://huggingface.co/Qwen/Qwen3-8B/tree/v2"),
            "https://huggingface.co/Qwen/Qwen3-8B/tree/v2");
  EXPECT_EQ(hubReference("qwen3:0.6b"), std::nullopt);
  EXPECT_EQ(hubReference("Qwen/Qwen3-8B"), std::nullopt);

  // The status follows the error's code, not its text. The wrapped network error still gives 502,
  // so the code has to survive wrapping; an error without a code falls to 500.
  const std::pair<Error, unsigned> statuses[] = {
      {coded("busy", "another tarvinel operation is active (download.lock)"), 409},
      {coded("not_in_catalog", "model \"x\" is not in the signed catalog"), 404},
      {coded("not_found", "no such repository"), 404},
      {coded("bad_reference", "bad"), 400},
      {coded("unsupported_model", "Tarvinel can't run it"), 400},
      {coded("disk_full", "not enough free disk space for model download"), 507},
      {Error::wrapped("fetch release", coded("network", "connection refused")), 502},
      {Error("checksum mismatch"), 500},
  };
  for (const auto& [error, status] : statuses) EXPECT_EQ(pullStatus(error), status) << error.text();
}

TEST(OllamaPull, EachFileIsToldAtFirstThenWhenItGrows) {
  releases::ModelRelease model;
  // The second name contains quotes, so its status line is valid JSON only if the name is escaped.
  model.Files = {{"config.json", "", std::string(64, 'a'), 50},
                 {"model \"1\".safetensors", "", std::string(64, 'b'), 900}};
  // The object remembers what it last told for each file, so the calls below depend on their
  // order.
  PullLines lines(model);
  const std::string a =
      R"({"status":"pulling config.json","digest":"sha256:)" + std::string(64, 'a') + R"(","total":50,)";
  const std::string b =
      R"({"status":"pulling model \"1\".safetensors","digest":"sha256:)" + std::string(64, 'b') + R"(","total":900,)";
  // The counts are bytes done for each file, in the order of model.Files. The first call tells
  // both files, the second one too although it stands at 0.
  EXPECT_EQ(lines.lines({50, 0}), a + "\"completed\":50}\n" + b + "\"completed\":0}\n");
  EXPECT_EQ(lines.lines({50, 0}), "");
  // Only the second file grew, from 0 to 512, so the finished first file is not repeated.
  EXPECT_EQ(lines.lines({50, 512}), b + "\"completed\":512}\n");
  // A line is one JSON object, as a client reads it.
  auto last = parseJSON(lines.lines({50, 900}));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["status"], "pulling model \"1\".safetensors");
  EXPECT_EQ((*last)["completed"], 900);
}

}  // namespace
}  // namespace tarvinel::server::ollama
