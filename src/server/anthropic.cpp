#include "server/anthropic.h"

#include "core/text.h"
#include "platform/crypto.h"

namespace tarvinel::server::anthropic {

namespace {

Error field(const std::string& at, std::string_view what) { return errorf("%s: %s", at, what); }

Result<std::string> stringAt(const Json& object, const char* member, const std::string& at) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return fail(field(at + member, "Field required"));
  if (!it->is_string()) return fail(field(at + member, "Input should be a valid string"));
  return it->get<std::string>();
}

// A string, or a list of text blocks, as one text (blocks joined by a line break).
Result<std::string> textOf(const Json& value, const std::string& at) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return fail(field(at, "Input should be a valid string or list"));
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& block = value[i];
    std::string here = at + "." + std::to_string(i) + ".";
    if (!block.is_object()) return fail(field(at + "." + std::to_string(i), "Input should be a valid object"));
    if (block.value("type", "") != "text") continue;  // an image in a tool's result has no text to give
    auto piece = stringAt(block, "text", here);
    if (!piece) return fail(piece.error());
    if (!text.empty()) text += "\n";
    text += *piece;
  }
  return text;
}

Result<Json> imagePart(const Json& block, const std::string& at) {
  auto source = block.find("source");
  if (source == block.end() || !source->is_object()) return fail(field(at + "source", "Field required"));
  auto type = stringAt(*source, "type", at + "source.");
  if (!type) return fail(type.error());
  std::string url;
  if (*type == "base64") {
    auto media = stringAt(*source, "media_type", at + "source.");
    if (!media) return fail(media.error());
    auto data = stringAt(*source, "data", at + "source.");
    if (!data) return fail(data.error());
    if (!platform::base64Decode(*data)) return fail(field(at + "source.data", "Input is not valid base64 data"));
    url = "data:" + *media + ";base64," + *data;
  } else if (*type == "url") {
    auto given = stringAt(*source, "url", at + "source.");
    if (!given) return fail(given.error());
    if (!given->starts_with("https://") && !given->starts_with("http://")) {
      return fail(field(at + "source.url", "URL must start with https:// or http://"));
    }
    url = *given;
  } else {
    return fail(field(at + "source.type", "Input should be 'base64' or 'url'"));
  }
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
}

// One message of the conversation as the engine's: text and image parts in one message (a plain
// string when it is text alone), the assistant's tool calls in its tool_calls, and each tool
// result as a tool message of its own, in order, before the rest of the user's message.
struct Translated {
  Json parts = Json::array();
  Json toolCalls = Json::array();
  std::vector<Json> toolResults;
};

Result<void> block(const Json& b, const std::string& role, const std::string& at, Translated& out) {
  if (!b.is_object()) return fail(field(at.substr(0, at.size() - 1), "Input should be a valid object"));
  auto type = stringAt(b, "type", at);
  if (!type) return fail(type.error());
  if (*type == "text") {
    auto text = stringAt(b, "text", at);
    if (!text) return fail(text.error());
    out.parts.push_back(Json{{"type", "text"}, {"text", *text}});
  } else if (*type == "image") {
    auto part = imagePart(b, at);
    if (!part) return fail(part.error());
    out.parts.push_back(std::move(*part));
  } else if (*type == "tool_use" && role == "assistant") {
    auto id = stringAt(b, "id", at);
    if (!id) return fail(id.error());
    auto name = stringAt(b, "name", at);
    if (!name) return fail(name.error());
    Json input = b.contains("input") ? b["input"] : Json::object();
    out.toolCalls.push_back(
        Json{{"id", *id}, {"type", "function"}, {"function", Json{{"name", *name}, {"arguments", input.dump()}}}});
  } else if (*type == "tool_result" && role == "user") {
    auto id = stringAt(b, "tool_use_id", at);
    if (!id) return fail(id.error());
    std::string text;
    if (auto content = b.find("content"); content != b.end() && !content->is_null()) {
      auto joined = textOf(*content, at + "content");
      if (!joined) return fail(joined.error());
      text = std::move(*joined);
    }
    out.toolResults.push_back(Json{{"role", "tool"}, {"tool_call_id", *id}, {"content", text}});
  } else if (*type != "thinking" && *type != "redacted_thinking") {
    return fail(field(at + "type", strprintf("a %s message cannot hold a %s block", role, *type)));
  }
  return {};
}

// The engine's content: a string when every part is text, else the parts.
Json contentOf(const Json& parts) {
  std::string text;
  for (const auto& p : parts) {
    if (p["type"] != "text") return parts;
    if (!text.empty()) text += "\n";
    text += p["text"].get<std::string>();
  }
  return text;
}

Result<void> message(const Json& m, std::size_t index, Json& messages) {
  std::string at = "messages." + std::to_string(index);
  if (!m.is_object()) return fail(field(at, "Input should be a valid object"));
  auto role = stringAt(m, "role", at + ".");
  if (!role) return fail(role.error());
  if (*role != "user" && *role != "assistant")
    return fail(field(at + ".role", "Input should be 'user' or 'assistant'"));
  auto content = m.find("content");
  if (content == m.end() || content->is_null()) return fail(field(at + ".content", "Field required"));
  if (content->is_string()) {
    messages.push_back(Json{{"role", *role}, {"content", *content}});
    return {};
  }
  if (!content->is_array()) return fail(field(at + ".content", "Input should be a valid string or list"));
  Translated out;
  for (std::size_t i = 0; i < content->size(); ++i) {
    if (auto done = block((*content)[i], *role, at + ".content." + std::to_string(i) + ".", out); !done) return done;
  }
  for (auto& result : out.toolResults) messages.push_back(std::move(result));
  if (out.parts.empty() && out.toolCalls.empty() && !out.toolResults.empty()) return {};
  Json engine{{"role", *role}, {"content", out.parts.empty() ? Json("") : contentOf(out.parts)}};
  if (!out.toolCalls.empty()) engine["tool_calls"] = std::move(out.toolCalls);
  messages.push_back(std::move(engine));
  return {};
}

Result<Json> tools(const Json& given) {
  if (!given.is_array()) return fail(field("tools", "Input should be a valid list"));
  Json out = Json::array();
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::string at = "tools." + std::to_string(i) + ".";
    if (!given[i].is_object()) return fail(field(at.substr(0, at.size() - 1), "Input should be a valid object"));
    auto name = stringAt(given[i], "name", at);
    if (!name) return fail(name.error());
    Json function{{"name", *name}};
    if (auto d = given[i].find("description"); d != given[i].end() && d->is_string()) function["description"] = *d;
    auto schema = given[i].find("input_schema");
    function["parameters"] = schema != given[i].end() && schema->is_object() ? *schema : Json{{"type", "object"}};
    out.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

Result<void> toolChoice(const Json& choice, Json& chat) {
  if (!choice.is_object()) return fail(field("tool_choice", "Input should be a valid object"));
  auto type = stringAt(choice, "type", "tool_choice.");
  if (!type) return fail(type.error());
  if (*type == "auto" || *type == "none") {
    chat["tool_choice"] = *type;
  } else if (*type == "any") {
    chat["tool_choice"] = "required";
  } else if (*type == "tool") {
    auto name = stringAt(choice, "name", "tool_choice.");
    if (!name) return fail(name.error());
    chat["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", *name}}}};
  } else {
    return fail(field("tool_choice.type", "Input should be 'auto', 'any', 'tool' or 'none'"));
  }
  if (choice.value("disable_parallel_tool_use", false)) chat["parallel_tool_calls"] = false;
  return {};
}

Result<void> sampling(const Json& request, Json& chat) {
  for (const char* name : {"temperature", "top_p", "top_k"}) {
    auto it = request.find(name);
    if (it == request.end() || it->is_null()) continue;
    if (!it->is_number()) return fail(field(name, "Input should be a valid number"));
    chat[name] = *it;
  }
  if (auto stop = request.find("stop_sequences"); stop != request.end() && !stop->is_null()) {
    if (!stop->is_array()) return fail(field("stop_sequences", "Input should be a valid list"));
    for (const auto& s : *stop) {
      if (!s.is_string()) return fail(field("stop_sequences", "Input should be a list of strings"));
    }
    chat["stop"] = *stop;
  }
  if (auto stream = request.find("stream"); stream != request.end() && !stream->is_null()) {
    if (!stream->is_boolean()) return fail(field("stream", "Input should be a valid boolean"));
    if (stream->get<bool>()) {
      chat["stream"] = true;
      chat["stream_options"] = Json{{"include_usage", true}};
    }
  }
  return {};
}

Result<void> conversation(const Json& request, Json& chat) {
  Json messages = Json::array();
  if (auto system = request.find("system"); system != request.end() && !system->is_null()) {
    auto text = textOf(*system, "system");
    if (!text) return fail(text.error());
    messages.push_back(Json{{"role", "system"}, {"content", *text}});
  }
  auto given = request.find("messages");
  if (given == request.end() || given->is_null()) return fail(field("messages", "Field required"));
  if (!given->is_array()) return fail(field("messages", "Input should be a valid list"));
  for (std::size_t i = 0; i < given->size(); ++i) {
    if (auto done = message((*given)[i], i, messages); !done) return done;
  }
  chat["messages"] = std::move(messages);
  return {};
}

}  // namespace

Result<Json> chatRequest(const Json& request) {
  if (!request.is_object()) return fail(errorf("the request body is not a JSON object"));
  auto model = stringAt(request, "model", "");
  if (!model) return fail(model.error());
  Json chat{{"model", *model}};
  auto max = request.find("max_tokens");
  if (max == request.end() || max->is_null()) return fail(field("max_tokens", "Field required"));
  if (!max->is_number_integer() || max->get<std::int64_t>() < 1) {
    return fail(field("max_tokens", "Input should be an integer of at least 1"));
  }
  chat["max_tokens"] = *max;
  if (auto done = conversation(request, chat); !done) return fail(done.error());
  if (auto given = request.find("tools"); given != request.end() && !given->is_null()) {
    auto translated = tools(*given);
    if (!translated) return fail(translated.error());
    if (!translated->empty()) chat["tools"] = std::move(*translated);
  }
  if (auto choice = request.find("tool_choice"); choice != request.end() && !choice->is_null()) {
    if (auto done = toolChoice(*choice, chat); !done) return fail(done.error());
  }
  if (auto done = sampling(request, chat); !done) return fail(done.error());
  return chat;
}

Result<Json> countRequest(const Json& request) {
  Json asked = request;
  if (asked.is_object()) {
    asked["max_tokens"] = 1;
    asked.erase("stream");
  }
  return chatRequest(asked);
}

const char* errorType(unsigned status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503: return "overloaded_error";
    case 529: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

std::string errorBody(unsigned status, std::string_view message) {
  return Json{{"type", "error"}, {"error", Json{{"type", errorType(status)}, {"message", std::string(message)}}}}
      .dump();
}

// An identifier must be unique, not secret: each thread's are drawn from a generator seeded once
// from the system's random source, whose every call costs tens of microseconds once the
// process has been idle, more than the rest of a message's first event.
std::string newID(std::string_view prefix) {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    for (char c : platform::randomHex(8))
      seed = seed << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return seed;
  }();
  // splitmix64: each step a new 64-bit value, none repeating within 2^64 steps.
  auto next = [] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  std::uint64_t high = next(), low = next();
  for (int i = 0; i < 8; ++i) id.push_back(kHex[(high >> (60 - 4 * i)) & 15]);
  for (int i = 0; i < 16; ++i) id.push_back(kHex[(low >> (60 - 4 * i)) & 15]);
  return id;
}

}  // namespace tarvinel::server::anthropic
