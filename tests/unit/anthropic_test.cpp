// The Messages API as the gateway translates it: requests into chat completions, answers and
// streams back into messages and events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "server/anthropic.h"

namespace tarvinel::server::anthropic {
namespace {

// Compared as unordered JSON: the members' order is not the translation's concern.
nlohmann::json plain(std::string_view text) { return nlohmann::json::parse(text); }
// Going through text turns a Json into nlohmann's default type, whose equality does not depend on
// the order in which members were written.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }
// A literal could convert to string_view or to Json, so without this exact overload the call would
// be ambiguous; the std::string overload below is there for the same reason.
nlohmann::json plain(const char* text) { return plain(std::string_view(text)); }
nlohmann::json plain(const std::string& text) { return plain(std::string_view(text)); }

// Message and tool identifiers are random: each is shown as its prefix.
std::string withoutIDs(const std::string& text) {
  // The pattern wants exactly 24 lowercase hex digits, so an identifier of another length stays as
  // it is and fails the comparison. Identifiers that come from the engine, such as "c1", do not
  // match and are compared as they are.
  return std::regex_replace(text, std::regex("(msg_|toolu_)[0-9a-f]{24}"), "$1ID");
}

// The table pairs a Messages request with the chat completion expected from it. The loops after it
// cover the tool choices that are a single word and the request that counts tokens.
TEST(AnthropicRequest, BecomesTheEnginesChatCompletion) {
  struct Case {
    std::string name, request, chat;
  };
  // The same text is spliced into the request and the expectation, so the test demands that image
  // data reach the data URL unchanged.
  const std::string png = "iVBORw0KGgo=";
  // Neighbouring text blocks are joined by a newline, so "a" and "b" become "a\nb", in tool
  // results too. One user message with two results and a text becomes two tool messages followed
  // by a user message, in the order given. Negation turns around for parallel calls:
  // disable_parallel_tool_use true becomes parallel_tool_calls false. A stream also asks for
  // usage, because the closing events report token counts.
  const Case cases[] = {
      {"plain", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
      {"system text and blocks, ignored members",
       R"({"model":"m","max_tokens":5,"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}],
           "metadata":{"user_id":"u"},"thinking":{"type":"enabled"},"whatever":1,
           "messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}]})",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"system","content":"a\nb"},{"role":"user","content":"x\ny"}]})"},
      {"images",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
           png + R"("}},
           {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},{"type":"text","text":"what?"}]}]})",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[
           {"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
           png + R"("}},
           {"type":"image_url","image_url":{"url":"https://x.test/a.png"}},{"type":"text","text":"what?"}]}]})"},
      {"a tool call and its results, in order",
       R"({"model":"m","max_tokens":5,"messages":[
           {"role":"assistant","content":[{"type":"text","text":"let me look"},
             {"type":"tool_use","id":"t1","name":"find","input":{"q":"a"}},
             {"type":"tool_use","id":"t2","name":"find","input":{"q":"b"}}]},
           {"role":"user","content":[
             {"type":"tool_result","tool_use_id":"t1","content":"one"},
             {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"tw"},{"type":"text","text":"o"}]},
             {"type":"text","text":"and?"}]}]})",
       R"({"model":"m","max_tokens":5,"messages":[
           {"role":"assistant","content":"let me look","tool_calls":[
             {"id":"t1","type":"function","function":{"name":"find","arguments":"{\"q\":\"a\"}"}},
             {"id":"t2","type":"function","function":{"name":"find","arguments":"{\"q\":\"b\"}"}}]},
           {"role":"tool","tool_call_id":"t1","content":"one"},
           {"role":"tool","tool_call_id":"t2","content":"tw\no"},
           {"role":"user","content":"and?"}]})"},
      {"tools, a choice, sampling and a stream",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"name":"find","description":"looks","input_schema":{"type":"object","properties":{}}}],
           "tool_choice":{"type":"tool","name":"find","disable_parallel_tool_use":true},
           "stop_sequences":["END"],"temperature":0.5,"top_p":0.9,"top_k":40,"stream":true})",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],
           "tools":[{"type":"function","function":{"name":"find","description":"looks",
                     "parameters":{"type":"object","properties":{}}}}],
           "tool_choice":{"type":"function","function":{"name":"find"}},"parallel_tool_calls":false,
           "stop":["END"],"temperature":0.5,"top_p":0.9,"top_k":40,
           "stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    auto chat = chatRequest(*parseJSON(c.request));
    // The assertion ends the test here, since the next line dereferences the result.
    ASSERT_TRUE(chat) << c.name << ": " << chat.error().text();
    EXPECT_EQ(plain(*chat), plain(c.chat)) << c.name;
  }
  // In these three forms the choice becomes a plain string instead of an object, and "any" is the
  // one whose word changes, to "required". The form that names a tool is covered in the table
  // above.
  for (auto [given, want] :
       std::initializer_list<std::pair<const char*, Json>>{{"auto", "auto"}, {"any", "required"}, {"none", "none"}}) {
    Json request = *parseJSON(R"({"model":"m","max_tokens":1,"messages":[]})");
    request["tool_choice"] = Json{{"type", given}};
    EXPECT_EQ((*chatRequest(request))["tool_choice"], want) << given;
  }
  // Counting asks the engine for a completion of one token and reads the prompt's size from its
  // usage. The request gives no max_tokens, which chatRequest would refuse, and its stream flag
  // must be dropped so that the answer comes whole.
  auto count = countRequest(*parseJSON(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})"));
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)["max_tokens"], 1);
  EXPECT_FALSE(count->contains("stream"));
}

// The common request is written in one pass from its text: whenever that answers, it must be
// what the whole reading gives; whatever it is not sure of is left to the whole reading.
TEST(AnthropicRequest, TheCommonRequestIsWrittenAsTheWholeReadingWritesIt) {
  // Together these cover what the quick reading must cope with: spaces around tokens, an empty
  // message list, content placed before role, escapes beside raw UTF-8, a surrogate pair, numbers
  // written as 0.70 and 1e0, and nested metadata to be skipped.
  const char* common[] = {
      R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
      R"( { "model" : "m" , "max_tokens" : 1 , "stream" : true , "messages" : [ ] } )",
      R"({"model":"qwen3:4b","max_tokens":1024,"stream":false,"system":"Be \"brief\".\n",
          "messages":[{"role":"user","content":"caf\u00e9 é 😀 \ud83d\ude00 \/"},
                      {"content":"ok","role":"assistant"},{"role":"user","content":""}],
          "temperature":0.70,"top_p":1e0,"top_k":40,"stop_sequences":["\n\n","END"],
          "metadata":{"user_id":"u1","x":[1,{"y":null}]}})",
  };
  for (const char* body : common) {
    auto quick = plainChatRequest(body);
    ASSERT_TRUE(quick) << body;
    auto whole = chatRequest(*parseJSON(body));
    ASSERT_TRUE(whole) << body;
    // The two are compared as parsed JSON, so the quick reading may write the same value
    // differently, such as 0.70 for 0.7.
    EXPECT_EQ(plain(quick->body), plain(*whole)) << body;
    // The quick answer also hands out the model on its own, and that must agree with the model in
    // the whole reading.
    EXPECT_EQ(quick->model, (*whole)["model"]) << body;
  }
  // Some of these are good requests of a less common shape, such as content or system text given
  // as blocks, which chatRequest accepts. Others are ambiguous or malformed: a repeated model,
  // lone or swapped surrogates, bytes that are not valid UTF-8, a trailing comma, text after the
  // end. 1e3 is a whole number but not written as an integer, and 9999999999999999999 exceeds the
  // largest signed 64-bit value, 9223372036854775807.
  const char* others[] = {
      R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
      R"({"model":"m","max_tokens":64,"messages":[],"tools":[]})",
      R"({"model":"m","max_tokens":64,"messages":[],"keep_alive":"5m"})",
      R"({"model":"m","max_tokens":64,"messages":[],"thinking":{"type":"enabled"}})",
      R"({"model":"m","max_tokens":64,"messages":[],"model":"n"})",
      R"({"model":"m","max_tokens":64,"messages":[],"stream":null})",
      R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"a","cache_control":{}}]})",
      R"({"model":"m","max_tokens":64,"messages":[{"role":"system","content":"a"}]})",
      R"({"model":"m","max_tokens":64,"system":[{"type":"text","text":"s"}],"messages":[]})",
      R"({"model":"m\u0041","max_tokens":64,"messages":[]})",
      R"({"model":"","max_tokens":64,"messages":[]})",
      R"({"model":"m","messages":[]})",
      R"({"model":"m","max_tokens":0,"messages":[]})",
      R"({"model":"m","max_tokens":1.5,"messages":[]})",
      R"({"model":"m","max_tokens":1e3,"messages":[]})",
      R"({"model":"m","max_tokens":9999999999999999999,"messages":[]})",
      R"({"model":"m","max_tokens":64})",
      R"({"model":"m","max_tokens":64,"messages":[],"temperature":"hot"})",
      R"({"model":"m","max_tokens":64,"messages":[],"stop_sequences":[1]})",
      R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"\ud83d"}]})",
      R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"\ude00\ud83d"}]})",
      "{\"model\":\"m\",\"max_tokens\":64,\"messages\":[{\"role\":\"user\",\"content\":\"\xc0\xaf\"}]}",
      "{\"model\":\"m\",\"max_tokens\":64,\"messages\":[{\"role\":\"user\",\"content\":\"\xed\xa0\x80\"}]}",
      R"({"model":"m","max_tokens":64,"messages":[]} x)",
      R"({"model":"m","max_tokens":64,"messages":[],})",
      R"([{"model":"m","max_tokens":64,"messages":[]}])",
  };
  // The test demands no more than that the quick reading declines; what the whole reading makes of
  // these bodies is left to other tests.
  for (const char* body : others) EXPECT_FALSE(plainChatRequest(body)) << body;
}

TEST(AnthropicRequest, WhatCannotBeAskedNamesTheMember) {
  // The expected text starts with the path of the member at fault, with list positions counted
  // from 0: messages.0.content.0.source.data is the data in the source of the first block of the
  // first message. A value of the wrong type is refused and not converted, so max_tokens "5" fails
  // although it reads as a number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model":"m","messages":[]})", "max_tokens: Field required"},
      {R"({"max_tokens":1,"messages":[]})", "model: Field required"},
      {R"({"model":"m","max_tokens":"5","messages":[]})", "max_tokens: Input should be an integer of at least 1"},
      {R"({"model":"m","max_tokens":1})", "messages: Field required"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"robot","content":"x"}]})",
       "messages.0.role: Input should be 'user' or 'assistant'"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":7}]})",
       "messages.0.content: Input should be a valid string or list"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image",
           "source":{"type":"base64","media_type":"image/png","data":"not base64!"}}]}]})",
       "messages.0.content.0.source.data: Input is not valid base64 data"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image",
           "source":{"type":"url","url":"file:///etc/passwd"}}]}]})",
       "messages.0.content.0.source.url: URL must start with https:// or http://"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"tool_use","id":"a","name":"b"}]}]})",
       "messages.0.content.0.type: a user message cannot hold a tool_use block"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"maybe"}})",
       "tool_choice.type: Input should be 'auto', 'any', 'tool' or 'none'"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stream":"yes"})", "stream: Input should be a valid boolean"},
  };
  for (const auto& [request, message] : cases) {
    auto chat = chatRequest(*parseJSON(request));
    ASSERT_FALSE(chat) << request;
    // The whole text is compared, so a change of wording in the translation has to be made here as
    // well.
    EXPECT_EQ(chat.error().text(), message) << request;
  }
}

// Covers an answer that arrives as one JSON body: a good one, an engine error, a body cut short,
// and answers with members left out.
TEST(AnthropicAnswer, AWholeAnswerIsOneMessage) {
  struct Case {
    std::string finish, stop;
  };
  // The body holds the same text and tool call each time, so the stop reason has to come from
  // finish_reason alone: with "stop" the result is end_turn even though a tool is called.
  for (const Case& c : {Case{"stop", "end_turn"}, Case{"length", "max_tokens"}, Case{"tool_calls", "tool_use"}}) {
    auto t = messageAnswer("m");
    // head comes before the body because the status and content type decide how it is read: as a
    // whole message, as an error or, with text/event-stream, as a stream of events.
    t->head(200, "application/json");
    std::string out;
    // The engine gives a tool's arguments as JSON text, while the message holds them as an object:
    // the string {"q":1} becomes the input {"q":1}.
    t->feed(R"({"choices":[{"message":{"role":"assistant","content":"hi","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"find","arguments":"{\"q\":1}"}}]},"finish_reason":")" +
                c.finish + R"("}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
            out);
    ASSERT_TRUE(t->finish(out)) << t->problem();
    EXPECT_EQ(
        plain(withoutIDs(out)), plain(R"({"id":"msg_ID","type":"message","role":"assistant","model":"m","content":[
                {"type":"text","text":"hi"},{"type":"tool_use","id":"c1","name":"find","input":{"q":1}}],
                "stop_reason":")" + c.stop +
                                      R"(","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":2}})"));
  }
  auto error = messageAnswer("m");
  // With an error status the engine's message is kept, and the error type follows from the status,
  // here 503.
  error->head(503, "application/json");
  std::string out;
  error->feed(R"({"error":{"message":"busy"}})", out);
  ASSERT_TRUE(error->finish(out));
  EXPECT_EQ(plain(out), plain(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));

  auto broken = messageAnswer("m");
  broken->head(200, "application/json");
  out.clear();
  // The body stops in the middle of an object, so finish must fail and leave the reason in
  // problem().
  broken->feed("{\"choices\":", out);
  EXPECT_FALSE(broken->finish(out));
  EXPECT_EQ(broken->problem(), "the engine's answer is not a JSON object");

  // An engine that leaves members out: what is missing is absent, never read past.
  struct Sparse {
    const char* engine;
    const char* message;  // empty: the answer has no message to give
  };
  // A tool call without an id gets a generated one, and a list entry that is not an object, here
  // 7, still gives a tool_use block with an empty name and input. An empty choice gives one empty
  // text block. A missing finish reason counts as end_turn and missing usage as zeros, but without
  // choices there is no message at all.
  const Sparse sparse[] = {
      {R"({"choices":[{"message":{"content":"hi"}}]})",
       R"({"content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c"},{"function":{}},7]}}]})",
       R"({"content":[{"type":"tool_use","id":"c","name":"","input":{}},{"type":"tool_use","id":"toolu_ID","name":"","input":{}},
           {"type":"tool_use","id":"toolu_ID","name":"","input":{}}],"stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {R"({"choices":[{}]})",
       R"({"content":[{"type":"text","text":""}],"stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {R"({"usage":{"prompt_tokens":1}})", ""},
  };
  for (const auto& c : sparse) {
    auto t = messageAnswer("m");
    t->head(200, "application/json");
    out.clear();
    t->feed(c.engine, out);
    // An empty expectation marks the case in which finish must fail.
    if (!*c.message) {
      EXPECT_FALSE(t->finish(out)) << c.engine;
      EXPECT_EQ(t->problem(), "the engine's answer has no choice");
      continue;
    }
    ASSERT_TRUE(t->finish(out)) << c.engine << ": " << t->problem();
    auto got = plain(withoutIDs(out));
    // These members are checked in the first part of the test and are dropped here to keep the
    // table short. This removes the message's own id but not those inside content, which are still
    // compared.
    for (const char* member : {"id", "type", "role", "model", "stop_sequence"}) got.erase(member);
    EXPECT_EQ(got, plain(c.message)) << c.engine;
  }
}

// An engine's stream: text, then a tool call whose arguments come in two pieces, the finish,
// the usage and the end.
const std::string kEngineStream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\","
    "\"function\":{\"name\":\"find\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n"
    ": a comment\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}"
    "\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":4}}\n\n"
    "data: [DONE]\n\n";

// These are the events expected for kEngineStream. The usage in message_start is zero because the
// engine sends its counts last; the 4 completion tokens appear in message_delta. Text block 0 must
// be closed before tool block 1 opens, and the pieces {"q": and 1} pass through as they came, to
// be joined by the client. The comment line in the stream gives no event.
const char* kEvents[] = {
    R"({"type":"message_start","message":{"id":"msg_ID","type":"message","role":"assistant","model":"m",
        "content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"c1","name":"find","input":{}}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":4}})",
    R"({"type":"message_stop"})",
};

// Splits the written stream into its events and returns their data, checking on the way that the
// event line names the same type as the data. It expects the data on a single line.
std::vector<nlohmann::json> eventsOf(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::size_t at = 0;
  while ((at = text.find("event: ", at)) != std::string::npos) {
    std::size_t nl = text.find('\n', at);
    // "event: " is 7 characters long, and so is a newline with "data: " after it, hence both
    // offsets. In "event: ping\ndata: {}\n\n" the type is the 4 characters from 7 to the newline
    // at 11, and the data starts at 18.
    std::string type = text.substr(at + 7, nl - at - 7);
    std::size_t end = text.find("\n\n", nl);
    auto data = plain(text.substr(nl + 7, end - nl - 7));
    EXPECT_EQ(data["type"], type);
    events.push_back(std::move(data));
    // The search goes on from the end of this event, so the words "event: " inside its data are
    // not taken for a new one.
    at = end;
  }
  return events;
}

TEST(AnthropicAnswer, AStreamBecomesTheEventsWhereverItIsCut) {
  std::vector<nlohmann::json> want;
  for (const char* e : kEvents) want.push_back(plain(e));
  // The bounds include both ends, where one of the two pieces is empty. In between, the cut falls
  // inside the \r\n\r\n separator, inside JSON escapes and inside [DONE], so the translator has to
  // keep unfinished input between calls.
  for (std::size_t cut = 0; cut <= kEngineStream.size(); ++cut) {
    // A translator holds the state of one answer, so each cut needs a new one.
    auto t = messageAnswer("m");
    t->head(200, "text/event-stream");
    std::string out;
    t->feed(std::string_view(kEngineStream).substr(0, cut), out);
    t->feed(std::string_view(kEngineStream).substr(cut), out);
    ASSERT_TRUE(t->finish(out)) << cut;
    // The assertion stops at the first bad cut, which keeps one fault from being reported hundreds
    // of times.
    ASSERT_EQ(eventsOf(withoutIDs(out)), want) << "cut at " << cut;
  }
}

// Most chunks carry a piece of text and nothing else, and are read without being built: what
// they give must be what the whole reading gives.
TEST(AnthropicAnswer, ChunksOfTextKeepEveryCharacterAndOnlyTheFirstChoice) {
  struct Case {
    std::string name, chunk, text, stop;
  };
  const Case cases[] = {
      {"escapes", R"({"choices":[{"delta":{"content":"a\"b\\c\nd\te\u0001f\u00e9\ud83d\ude00/"}}]})",
       "a\"b\\c\nd\te\x01"
       "f\xc3\xa9\xf0\x9f\x98\x80/",
       "end_turn"},
      {"members around it",
       R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":"hi","x":[1,{"y":2}]},"logprobs":null,"finish_reason":null}],"usage":null,"created":1.5e3})",
       "hi", "end_turn"},
      {"a second choice", R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", "one",
       "end_turn"},
      {"no text", R"({"choices":[{"delta":{"content":null}}]})", "", "end_turn"},
      {"not a delta", R"({"choices":[{"delta":"content"}],"content":"top"})", "", "end_turn"},
      {"its finish", R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", "x", "max_tokens"},
      {"choices not a list", R"({"choices":{"delta":{"content":"x"}}})", "", "end_turn"},
  };
  for (const auto& c : cases) {
    auto t = messageAnswer("m");
    t->head(200, "text/event-stream");
    std::string out;
    // The second chunk gives a finish, without which the stream would count as ended early.
    t->feed("data: " + c.chunk + "\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", out);
    // A chunk with a finish of its own is sent again, so that its finish is also the last one
    // given. Its text then arrives twice: "x" and "x" make the "xx" expected below.
    if (c.stop != "end_turn") t->feed("data: " + c.chunk + "\n\n", out);
    ASSERT_TRUE(t->finish(out)) << c.name << ": " << t->problem();
    std::string text, stop;
    for (const auto& e : eventsOf(out)) {
      // The deltas are joined, so the test does not depend on how the text is divided among
      // events.
      if (e["type"] == "content_block_delta") text += e["delta"]["text"].get<std::string>();
      if (e["type"] == "message_delta") stop = e["delta"]["stop_reason"];
    }
    EXPECT_EQ(text, c.text + (c.stop != "end_turn" ? c.text : "")) << c.name;
    EXPECT_EQ(stop, c.stop) << c.name;
  }
  // A chunk without choices, or with usage alone, gives no text.
  {
    auto t = messageAnswer("m");
    t->head(200, "text/event-stream");
    std::string out;
    t->feed(
        "data: {\"id\":\"x\"}\n\ndata: {\"usage\":{\"completion_tokens\":3}}\n\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
        out);
    ASSERT_TRUE(t->finish(out)) << t->problem();
    auto events = eventsOf(out);
    // Three events leave room for the message's start, its delta and its stop, but not for a
    // content block: none is opened when no text comes.
    ASSERT_EQ(events.size(), 3U) << out;
    // The usage came before the finish here, and must be kept until the message_delta that reports
    // it.
    EXPECT_EQ(events[1]["usage"]["output_tokens"], 3);
  }
  // These are a list at the top level, an escape that JSON does not have, a byte that is not valid
  // UTF-8 and a trailing comma. The second is a chunk of plain text in form, so the quick path for
  // text must check what it reads too.
  for (const char* bad :
       {R"([{"choices":[]}])", R"({"choices":[{"delta":{"content":"a\x"}}]})", "{\"a\":\"\xff\"}", R"({"a":1,})"}) {
    auto t = messageAnswer("m");
    t->head(200, "text/event-stream");
    std::string out;
    t->feed(std::string("data: ") + bad + "\n\n", out);
    EXPECT_FALSE(t->finish(out)) << bad;
    EXPECT_EQ(t->problem(), "the engine sent an event that is not a JSON object") << bad;
  }
}

TEST(AnthropicAnswer, AStreamThatEndsEarlyOrBadlyHasNoMessageStop) {
  struct Case {
    std::string name, engine, problem;
  };
  // The first stream is cut after the first piece of the tool's arguments, with its block still
  // open and no finish given. The second has a good chunk before the bad one, so the failure comes
  // when the message has already begun.
  const Case cases[] = {
      {"cut before its finish", kEngineStream.substr(0, kEngineStream.find(": a comment")),
       "the engine's stream ended before its last event"},
      {"a chunk that is not JSON", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {oops\n\n",
       "the engine sent an event that is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto t = messageAnswer("m");
    t->head(200, "text/event-stream");
    std::string out;
    t->feed(c.engine, out);
    EXPECT_FALSE(t->finish(out)) << c.name;
    EXPECT_EQ(t->problem(), c.problem) << c.name;
    // message_stop tells a client that the message is complete, so it must not be written after a
    // failure.
    EXPECT_EQ(out.find("message_stop"), std::string::npos) << c.name;
  }
  // Without [DONE], a stream that gave its finish still ends whole.
  auto t = messageAnswer("m");
  t->head(200, "text/event-stream");
  std::string out;
  // What remains still holds the finish reason and the usage; only the end marker is missing.
  t->feed(kEngineStream.substr(0, kEngineStream.find("data: [DONE]")), out);
  EXPECT_TRUE(t->finish(out));
  EXPECT_EQ(eventsOf(withoutIDs(out)).back()["type"], "message_stop");
}

// idle is called while the engine is silent. The test calls it before the message starts, in the
// middle, after its end, and on an answer that is not a stream.
TEST(AnthropicAnswer, AQuietStreamIsPingedOnlyInsideItsMessage) {
  auto t = messageAnswer("m");
  t->head(200, "text/event-stream");
  std::string out;
  t->idle(out);
  EXPECT_EQ(out, "") << "no event may come before message_start";
  // The cut falls just after the first blank line, so exactly one complete chunk has been read and
  // the message is open.
  t->feed(kEngineStream.substr(0, kEngineStream.find("\n\n") + 2), out);
  // Clearing the output lets the next check see what idle alone writes.
  out.clear();
  t->idle(out);
  EXPECT_EQ(out, "event: ping\ndata: {\"type\":\"ping\"}\n\n");
  t->feed(kEngineStream.substr(kEngineStream.find("\n\n") + 2), out);
  ASSERT_TRUE(t->finish(out));
  // After finish the message is closed, so a ping would come behind message_stop.
  out.clear();
  t->idle(out);
  EXPECT_EQ(out, "");
  // A whole answer has no events at all.
  auto whole = messageAnswer("m");
  whole->head(200, "application/json");
  whole->idle(out);
  EXPECT_EQ(out, "");
}

TEST(AnthropicAnswer, ErrorsAndTokenCounts) {
  // 500 and 502 both give the general api_error, while 503 has a type of its own.
  const std::pair<unsigned, const char*> types[] = {{400, "invalid_request_error"},
                                                    {401, "authentication_error"},
                                                    {404, "not_found_error"},
                                                    {413, "request_too_large"},
                                                    {429, "rate_limit_error"},
                                                    {503, "overloaded_error"},
                                                    {500, "api_error"},
                                                    {502, "api_error"}};
  // errorType is compared as C strings, by their characters and not by their addresses.
  for (auto [status, type] : types) EXPECT_STREQ(errorType(status), type) << status;
  EXPECT_EQ(plain(errorBody(404, "no")),
            plain(R"({"type":"error","error":{"type":"not_found_error","message":"no"}})"));

  // This is the other half of countRequest: the 12 prompt tokens become input_tokens, and the one
  // token the engine had to generate is left out of the answer.
  auto count = countAnswer();
  count->head(200, "application/json");
  std::string out;
  count->feed(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":1}})", out);
  ASSERT_TRUE(count->finish(out));
  EXPECT_EQ(plain(out), plain(R"({"input_tokens":12})"));
}

}  // namespace
}  // namespace tarvinel::server::anthropic
