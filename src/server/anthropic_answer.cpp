// The engine's answers as the Messages API gives them: a chat completion as one message, its
// stream of chunks as Anthropic's events, an error in Anthropic's envelope.
#include <array>
#include <charconv>
#include <map>

#include "server/anthropic.h"
#include "server/engine_answer.h"

namespace tarvinel::server::anthropic {

namespace {

std::string stopReason(const Json& finish) {
  if (!finish.is_string()) return "end_turn";
  const auto& f = finish.get_ref<const std::string&>();
  if (f == "length") return "max_tokens";
  if (f == "tool_calls" || f == "function_call") return "tool_use";
  if (f == "content_filter") return "refusal";
  return "end_turn";
}

Json wholeMessage(const Json& answer, const std::string& model, const std::string& id, std::string& problem) {
  const Json& choices = jsonMember(answer, "choices");
  if (!choices.is_array() || choices.empty() || !choices[0].is_object()) {
    problem = "the engine's answer has no choice";
    return nullptr;
  }
  const Json& m = jsonMember(choices[0], "message");
  Json content = Json::array();
  if (m.is_object() && m.contains("content") && m["content"].is_string() &&
      !m["content"].get_ref<const std::string&>().empty())
    content.push_back(Json{{"type", "text"}, {"text", m["content"]}});
  if (m.is_object() && m.contains("tool_calls") && m["tool_calls"].is_array()) {
    for (const auto& call : m["tool_calls"]) {
      const Json& f = jsonMember(call, "function");
      const Json& arguments = jsonMember(f, "arguments");
      auto input = parseJSON(arguments.is_string() ? arguments.get_ref<const std::string&>() : "{}");
      if (!input) {
        problem = "the engine's tool call arguments are not JSON";
        return nullptr;
      }
      content.push_back(
          Json{{"type", "tool_use"},
               {"id", jsonMember(call, "id").is_string() ? jsonMember(call, "id") : Json(newID("toolu_"))},
               {"name", jsonMember(f, "name").is_string() ? jsonMember(f, "name") : Json("")},
               {"input", std::move(*input)}});
    }
  }
  if (content.empty()) content.push_back(Json{{"type", "text"}, {"text", ""}});
  const Json& usage = jsonMember(answer, "usage");
  return Json{{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", std::move(content)},
              {"stop_reason", stopReason(jsonMember(choices[0], "finish_reason"))},
              {"stop_sequence", nullptr},
              {"usage", Json{{"input_tokens", usageCount(usage, "prompt_tokens")},
                             {"output_tokens", usageCount(usage, "completion_tokens")}}}};
}

void event(std::string& out, const char* type, const Json& data) {
  out.append("event: ").append(type).append("\ndata: ").append(data.dump()).append("\n\n");
}

// Text as a JSON string. It came through the JSON parser (or is ours), so it is valid UTF-8.
void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.append("\\u00").push_back(kHex[c >> 4]), out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(plain)).push_back('"');
}

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

class MessageAnswer final : public EngineAnswer {
 public:
  explicit MessageAnswer(std::string model) : model_(std::move(model)), id_(newID("msg_")) {}

  bool finish(std::string& out) override {
    if (!problem_.empty()) return false;
    if (mode_ == Mode::Error) {
      out = errorBody(static_cast<unsigned>(status_), engineError(body_));
      return true;
    }
    if (mode_ == Mode::Whole) return whole(out);
    if (!ended_) {
      problem_ = finish_.is_null() ? "the engine's stream ended before its last event" : "";
      if (!problem_.empty()) return false;
      end(out);
    }
    return true;
  }

  // Only between message_start and message_stop: a client reads no other event before the
  // message has begun.
  void idle(std::string& out) override {
    if (mode_ == Mode::Stream && started_ && !ended_ && problem_.empty())
      out.append("event: ping\ndata: {\"type\":\"ping\"}\n\n");
  }

 private:
  enum class Block { None, Text, Tool };

  bool whole(std::string& out) {
    auto answer = parseJSON(body_);
    if (!answer || !answer->is_object()) {
      problem_ = "the engine's answer is not a JSON object";
      return false;
    }
    Json message = wholeMessage(*answer, model_, id_, problem_);
    if (message.is_null()) return false;
    out = message.dump();
    return true;
  }

  // One event's data: false once the stream is over (its [DONE], or a fault).
  bool chunk(const std::string& data, std::string& out) override {
    if (ended_) return false;
    if (data.empty()) return true;  // a comment, or a keep-alive
    if (data == "[DONE]") {
      end(out);
      return false;
    }
    if (auto plain = plainDelta(data)) return plainChunk(*plain, out);
    auto parsed = parseJSON(data);
    if (!parsed || !parsed->is_object()) {
      problem_ = "the engine sent an event that is not a JSON object";
      return false;
    }
    const Json& c = *parsed;
    if (!started_) start(c, out);
    if (c.contains("usage") && c["usage"].is_object()) {
      output_ = usageCount(c["usage"], "completion_tokens");
      if (std::int64_t in = usageCount(c["usage"], "prompt_tokens")) input_ = in;
    }
    const Json& choices = jsonMember(c, "choices");
    if (!choices.is_array() || choices.empty()) return true;
    const Json& choice = choices[0];
    if (!choice.is_object()) return true;
    if (choice.contains("delta") && choice["delta"].is_object()) delta(choice["delta"], out);
    if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) finish_ = choice["finish_reason"];
    return true;
  }

  // The common chunk, a piece of text: its events written as text, as a stream's every word
  // passes here.
  bool plainChunk(const PlainDelta& c, std::string& out) {
    if (!started_) start(Json::object(), out);
    if (c.text.size() > 2) text(c.text, out, true);
    if (!c.finish.empty()) finish_ = std::string(c.finish);
    return true;
  }

  void start(const Json& first, std::string& out) {
    started_ = true;
    input_ = first.contains("usage") ? usageCount(first["usage"], "prompt_tokens") : 0;
    out.append("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":");
    appendQuoted(out, id_);
    out.append(",\"type\":\"message\",\"role\":\"assistant\",\"model\":");
    appendQuoted(out, model_);
    out.append(",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":");
    appendNumber(out, input_);
    out.append(",\"output_tokens\":0}}}\n\n");
  }

  // The piece as text, or already as its JSON string (quoted).
  void text(std::string_view piece, std::string& out, bool quoted = false) {
    if (open_ != Block::Text) {
      closeBlock(out);
      open_ = Block::Text;
      out.append("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":");
      appendNumber(out, ++index_);
      out.append(",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
    }
    out.append("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":");
    appendNumber(out, index_);
    out.append(",\"delta\":{\"type\":\"text_delta\",\"text\":");
    if (quoted) {
      out.append(piece);
    } else {
      appendQuoted(out, piece);
    }
    out.append("}}\n\n");
  }

  void delta(const Json& d, std::string& out) {
    if (d.contains("content") && d["content"].is_string() && !d["content"].get_ref<const std::string&>().empty())
      text(d["content"].get_ref<const std::string&>(), out);
    if (!d.contains("tool_calls") || !d["tool_calls"].is_array()) return;
    for (const auto& call : d["tool_calls"]) toolDelta(call, out);
  }

  void toolDelta(const Json& call, std::string& out) {
    if (!call.is_object()) return;
    int which = call.contains("index") && call["index"].is_number_integer() ? call["index"].get<int>() : 0;
    const Json& f = call.contains("function") && call["function"].is_object() ? call["function"] : Json::object();
    if (open_ != Block::Tool || which != tool_) {
      tool_ = which;
      Json id = call.contains("id") && call["id"].is_string() ? call["id"] : Json(newID("toolu_"));
      Json name = f.contains("name") && f["name"].is_string() ? f["name"] : Json("");
      openBlock(
          out, Block::Tool,
          Json{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", Json::object()}});
    }
    if (f.contains("arguments") && f["arguments"].is_string() &&
        !f["arguments"].get_ref<const std::string&>().empty()) {
      event(out, "content_block_delta",
            Json{{"type", "content_block_delta"},
                 {"index", index_},
                 {"delta", Json{{"type", "input_json_delta"}, {"partial_json", f["arguments"]}}}});
    }
  }

  void openBlock(std::string& out, Block kind, Json block) {
    closeBlock(out);
    open_ = kind;
    ++index_;
    event(out, "content_block_start",
          Json{{"type", "content_block_start"}, {"index", index_}, {"content_block", std::move(block)}});
  }

  void closeBlock(std::string& out) {
    if (open_ == Block::None) return;
    out.append("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":");
    appendNumber(out, index_);
    out.append("}\n\n");
    open_ = Block::None;
  }

  void end(std::string& out) {
    ended_ = true;
    if (!started_) start(Json::object(), out);
    closeBlock(out);
    out.append("event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"")
        .append(stopReason(finish_))
        .append("\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":");
    appendNumber(out, output_);
    out.append("}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  }

  std::string model_, id_;
  bool started_ = false, ended_ = false;
  Block open_ = Block::None;
  int index_ = -1;  // of the block open or last closed
  int tool_ = -1;   // the engine's index of the tool call open
  Json finish_;     // the engine's finish_reason, once given
  std::int64_t input_ = 0, output_ = 0;
};

class CountAnswer final : public AnswerTranslation {
 public:
  void head(int status, std::string_view) override { status_ = status; }
  void feed(std::string_view piece, std::string&) override {
    if (body_.size() + piece.size() <= kMaxWhole) body_.append(piece);
  }
  bool finish(std::string& out) override {
    if (status_ != 200) {
      out = errorBody(static_cast<unsigned>(status_), engineError(body_));
      return true;
    }
    auto answer = parseJSON(body_);
    if (!answer || !answer->is_object() || !(*answer)["usage"].is_object()) {
      problem_ = "the engine's answer has no usage";
      return false;
    }
    out = Json{{"input_tokens", usageCount((*answer)["usage"], "prompt_tokens")}}.dump();
    return true;
  }
  std::string problem() const override { return problem_; }

 private:
  int status_ = 0;
  std::string body_, problem_;
};

}  // namespace

std::unique_ptr<AnswerTranslation> messageAnswer(std::string model) {
  return std::make_unique<MessageAnswer>(std::move(model));
}

std::unique_ptr<AnswerTranslation> countAnswer() { return std::make_unique<CountAnswer>(); }

}  // namespace tarvinel::server::anthropic
