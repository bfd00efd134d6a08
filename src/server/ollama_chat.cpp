// Ollama's /api/chat in front of the engines' chat completions: the request turned into one,
// the answer (whole, or streamed as server-sent events) into Ollama's objects, one line each
// when streamed.
#include <set>

#include "core/text.h"
#include "platform/crypto.h"
#include "server/engine_answer.h"
#include "server/gateway_options.h"
#include "server/ollama.h"

namespace tarvinel::server::ollama {

namespace {

// Puts the member's place in front of the message, as in "messages.2.role: Input should be ...".
Error field(const std::string& at, std::string_view what) { return errorf("%s: %s", at, what); }

// The image's type by its first bytes; Ollama's clients send the bytes alone.
const char* imageType(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  // RIFF is a container for other formats too, so the name at offset 8 decides; 8 and its 4
  // letters make the 12 bytes asked for first.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

// The tool calls of the conversation so far, by the ids given to them: a tool's result answers
// the first call of its name (or, unnamed, the first) not answered yet.
struct Calls {
  // Numbers every id of the request, those made for unmatched results too, so that no two calls
  // share one.
  int next = 0;
  std::vector<std::pair<std::string, std::string>> open;  // {id, name}
  std::string answer(const std::string& name) {
    // With call_0 for get_time and call_1 for get_weather open, a result named get_weather takes
    // call_1, and an unnamed one after it takes call_0. Answered calls leave the list, so two
    // calls of one name are answered in the order they were made.
    auto it = std::find_if(open.begin(), open.end(), [&](const auto& c) { return name.empty() || c.second == name; });
    if (it == open.end()) return "call_" + std::to_string(next++);  // a result no call asked for: the engine decides
    // Copied out first, since erase() invalidates the iterator.
    std::string id = it->first;
    open.erase(it);
    return id;
  }
};

// The message's content and images; at: where it stands in the request (empty: at the top).
Result<Json> content(const Json& m, const std::string& at) {
  auto where = [&](const std::string& member) { return at.empty() ? member : at + "." + member; };
  const Json& text = jsonMember(m, "content");
  if (!text.is_null() && !text.is_string()) return fail(field(where("content"), "Input should be a valid string"));
  std::string said = text.is_string() ? text.get<std::string>() : "";
  const Json& images = jsonMember(m, "images");
  // Without images the content stays a plain string; with a list of them it becomes an array of
  // parts, the text first.
  if (images.is_null()) return Json(said);
  if (!images.is_array()) return fail(field(where("images"), "Input should be a valid list"));
  Json parts = Json::array({Json{{"type", "text"}, {"text", said}}});
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string here = where("images") + "." + std::to_string(i);
    if (!images[i].is_string()) return fail(field(here, "Input should be a valid string"));
    // Decoded only to check the data and to read the type from its first bytes; the URL carries
    // the client's own base64 text.
    auto bytes = platform::base64Decode(images[i].get_ref<const std::string&>());
    if (!bytes) return fail(field(here, "Input is not valid base64 data"));
    std::string url = std::string("data:") + imageType(*bytes) + ";base64," + images[i].get<std::string>();
    parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
  }
  return parts;
}

// Gives each call an id, which Ollama's form does not need but the engine's does, and records it
// in calls for the tool messages that follow.
Result<Json> toolCalls(const Json& given, const std::string& at, Calls& calls) {
  if (!given.is_array()) return fail(field(at, "Input should be a valid list"));
  Json out = Json::array();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const Json& f = jsonMember(given[i], "function");
    const Json& name = jsonMember(f, "name");
    if (!name.is_string()) return fail(field(at + "." + std::to_string(i) + ".function.name", "Field required"));
    const Json& arguments = jsonMember(f, "arguments");
    std::string id = "call_" + std::to_string(calls.next++);
    calls.open.emplace_back(id, name.get<std::string>());
    out.push_back(
        Json{{"id", id},
             {"type", "function"},
             {"function", Json{{"name", name}, {"arguments", arguments.is_null() ? "{}" : arguments.dump()}}}});
  }
  return out;
}

Result<Json> messages(const Json& request) {
  const Json& given = jsonMember(request, "messages");
  if (given.is_null()) return fail(field("messages", "Field required"));
  if (!given.is_array()) return fail(field("messages", "Input should be a valid list"));
  Json out = Json::array();
  // One record for the whole conversation. The messages are taken in order, because a tool's
  // result can only be matched to calls already seen.
  Calls calls;
  static const std::set<std::string> kRoles = {"system", "user", "assistant", "tool"};
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::string at = "messages." + std::to_string(i);
    if (!given[i].is_object()) return fail(field(at, "Input should be a valid object"));
    const Json& role = jsonMember(given[i], "role");
    if (!role.is_string() || !kRoles.count(role.get<std::string>()))
      return fail(field(at + ".role", "Input should be 'system', 'user', 'assistant' or 'tool'"));
    auto said = content(given[i], at);
    if (!said) return fail(said.error());
    Json m{{"role", role}, {"content", std::move(*said)}};
    if (role == "tool") {
      const Json& name = jsonMember(given[i], "tool_name");
      m["tool_call_id"] = calls.answer(name.is_string() ? name.get<std::string>() : "");
    }
    // Tool calls are read on assistant messages only; on another role the member is passed over
    // without an error.
    if (const Json& made = jsonMember(given[i], "tool_calls"); role == "assistant" && !made.is_null()) {
      auto translated = toolCalls(made, at + ".tool_calls", calls);
      if (!translated) return fail(translated.error());
      m["tool_calls"] = std::move(*translated);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// options: what an engine takes per request; the rest is named in ignored.
Result<void> options(const Json& request, Json& chat, std::vector<std::string>& ignored) {
  const Json& given = jsonMember(request, "options");
  if (given.is_null()) return {};
  if (!given.is_object()) return fail(field("options", "Input should be a valid object"));
  for (const auto& [name, value] : given.items()) {
    // A null counts as not given: it is neither checked nor named in ignored.
    if (value.is_null()) continue;
    if (name == "temperature" || name == "top_p" || name == "top_k" || name == "seed") {
      if (!value.is_number()) return fail(field("options." + name, "Input should be a valid number"));
      chat[name] = value;
    } else if (name == "stop") {
      if (!value.is_string() && !value.is_array()) return fail(field("options.stop", "Input should be a valid list"));
      chat["stop"] = value;
    } else if (name == "num_predict") {
      if (!value.is_number_integer()) return fail(field("options.num_predict", "Input should be a valid integer"));
      // With 0 or a negative number no max_tokens is sent, leaving the length to the engine.
      if (value.get<std::int64_t>() > 0) chat["max_tokens"] = value;  // -1 and -2: as long as it takes
    } else {
      ignored.push_back(name);
    }
  }
  return {};
}

Result<void> format(const Json& request, Json& chat) {
  const Json& given = jsonMember(request, "format");
  // An empty string means no format, the same as leaving the member out.
  if (given.is_null() || given == "") return {};
  if (given == "json") {
    chat["response_format"] = Json{{"type", "json_object"}};
  } else if (given.is_object()) {
    chat["response_format"] =
        Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "response"}, {"schema", given}}}};
  } else {
    return fail(field("format", "Input should be 'json' or a JSON schema"));
  }
  return {};
}

// Runs before the other readers, which take it as settled that the request is an object.
Result<std::string> modelOf(const Json& request) {
  if (!request.is_object()) return fail(Error("the request body is not a JSON object"));
  const Json& model = jsonMember(request, "model");
  // The type is tested first because get_ref() throws on a value that is not a string.
  if (!model.is_string() || model.get_ref<const std::string&>().empty())
    return fail(field("model", "a model name is required"));
  return model.get<std::string>();
}

// What chat and generate read alike: the format, the options, the keep-alive and the stream.
Result<void> common(const Json& request, ChatAsk& ask) {
  // These steps add members to ask.chat, so the caller must have assigned the body before;
  // assigning it afterwards would drop them.
  if (auto done = format(request, ask.chat); !done) return fail(done.error());
  if (auto done = options(request, ask.chat, ask.ignored); !done) return fail(done.error());
  // Without the member, keepAlive's outer optional stays empty, which tells "not asked" from
  // whatever value was parsed.
  if (const Json& keep = jsonMember(request, "keep_alive"); !keep.is_null()) {
    auto parsed = parseKeepAlive(keep);
    if (!parsed) return fail(field("keep_alive", parsed.error().text()));
    ask.keepAlive = *parsed;
  }
  const Json& stream = jsonMember(request, "stream");
  if (!stream.is_null() && !stream.is_boolean()) return fail(field("stream", "Input should be a valid boolean"));
  // Ollama streams unless told otherwise, so a missing member means true.
  ask.stream = stream.is_null() || stream.get<bool>();
  if (ask.stream) {
    ask.chat["stream"] = true;
    // Asks the engine to send its usage in the stream, where the answer's token counts are read
    // from.
    ask.chat["stream_options"] = Json{{"include_usage", true}};
  }
  return {};
}

}  // namespace

Result<ChatAsk> chatRequest(const Json& request) {
  auto model = modelOf(request);
  if (!model) return fail(model.error());
  ChatAsk ask;
  ask.model = std::move(*model);
  auto said = messages(request);
  if (!said) return fail(said.error());
  ask.chat = Json{{"model", ask.model}, {"messages", std::move(*said)}};
  if (const Json& tools = jsonMember(request, "tools"); !tools.is_null()) {
    if (!tools.is_array()) return fail(field("tools", "Input should be a valid list"));
    // An empty list is left out, so the engine sees a request without tools.
    if (!tools.empty()) ask.chat["tools"] = tools;
  }
  if (auto done = common(request, ask); !done) return fail(done.error());
  return ask;
}

Result<ChatAsk> generateRequest(const Json& request) {
  auto model = modelOf(request);
  if (!model) return fail(model.error());
  ChatAsk ask;
  ask.model = std::move(*model);
  ask.shape = Shape::Generate;
  const Json& prompt = jsonMember(request, "prompt");
  if (!prompt.is_null() && !prompt.is_string()) return fail(field("prompt", "Input should be a valid string"));
  const Json& raw = jsonMember(request, "raw");
  if (!raw.is_null() && !raw.is_boolean()) return fail(field("raw", "Input should be a valid boolean"));
  // A missing and an empty prompt mean the same. The body is still built and checked below, so a
  // bad option fails here too.
  ask.loadOnly = !prompt.is_string() || prompt.get_ref<const std::string&>().empty();
  // Raw sends the prompt as given to the completions endpoint, so system and images are not read
  // on this path; ask.chat then holds a completions body.
  if (raw.is_boolean() && raw.get<bool>()) {
    ask.shape = Shape::GenerateRaw;
    ask.path = "/v1/completions";
    ask.chat = Json{{"model", ask.model}, {"prompt", prompt.is_string() ? prompt : Json("")}};
  } else {
    Json said = Json::array();
    if (const Json& system = jsonMember(request, "system"); system.is_string()) {
      said.push_back(Json{{"role", "system"}, {"content", system}});
    }
    // Shaped like one of chat's messages so that content() does the checking and the image parts
    // for both. The empty place makes an error name images.0, where chat's would say
    // messages.0.images.0.
    Json user{{"role", "user"},
              {"content", prompt.is_string() ? prompt : Json("")},
              {"images", jsonMember(request, "images")}};
    auto parts = content(user, "");
    if (!parts) return fail(parts.error());
    said.push_back(Json{{"role", "user"}, {"content", std::move(*parts)}});
    ask.chat = Json{{"model", ask.model}, {"messages", std::move(said)}};
  }
  if (auto done = common(request, ask); !done) return fail(done.error());
  return ask;
}

}  // namespace tarvinel::server::ollama
