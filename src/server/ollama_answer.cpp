// The engine's chat completion as Ollama's /api/chat answer: whole, or its stream of events as
// one JSON object per line.
#include "core/text.h"
#include "server/anthropic.h"
#include "server/engine_answer.h"
#include "server/ollama.h"

namespace tarvinel::server::ollama {

namespace {

std::int64_t nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// A tool call as Ollama gives it: the arguments as an object.
Json ollamaCall(const std::string& name, const std::string& arguments) {
  // Engines give the arguments as JSON text. Empty text, or text that does not parse, becomes an
  // empty object, so one bad call does not cost the client the whole answer.
  auto parsed = parseJSON(arguments.empty() ? "{}" : arguments);
  return Json{{"function", Json{{"name", name}, {"arguments", parsed ? std::move(*parsed) : Json::object()}}}};
}

class ChatAnswer final : public EngineAnswer {
 public:
  // quotedModel_ is built from model_, not from the parameter, which has been moved from by then;
  // model_ must therefore stay declared before it.
  ChatAnswer(std::string model, Clock::time_point began, Shape shape)
      : model_(std::move(model)), quotedModel_(Json(model_).dump()), began_(began), shape_(shape) {}

  // The moment the engine's head arrives closes load_duration and opens prompt_eval_duration in
  // closing().
  void head(int status, std::string_view type) override {
    EngineAnswer::head(status, type);
    headAt_ = Clock::now();
  }
  std::string type(std::string_view) const override {
    // Follows the mode and not the request: an error answered to a streaming client is still a
    // single JSON object.
    return mode_ == Mode::Stream ? "application/x-ndjson" : "application/json";
  }

  // A streamed answer is mostly written by chunk() already, and only its end may be owed here;
  // errors and whole answers are built here from body_. False means problem_ says what went wrong.
  bool finish(std::string& out) override {
    if (!problem_.empty()) return false;
    if (mode_ == Mode::Error) {
      out = errorBody(engineError(body_));
      return true;
    }
    if (mode_ == Mode::Whole) return whole(out);
    // A stream that stops without [DONE] is still complete if a finish reason came; without one
    // the answer was cut short, and ending it normally would hide that.
    if (!ended_) {
      if (finish_.empty()) problem_ = "the engine's stream ended before its last event";
      if (!problem_.empty()) return false;
      end(out);
    }
    return true;
  }

 private:
  // Turns one event's data into zero or more lines. False stops the reading: after the end, or
  // with problem_ set.
  bool chunk(const std::string& data, std::string& out) override {
    if (ended_) return false;
    if (data.empty()) return true;
    if (data == "[DONE]") {
      if (finish_.empty()) finish_ = "stop";
      end(out);
      return false;
    }
    // Common text events skip the full parse. The text is still a quoted JSON string, so a size of
    // 2 is just the quotes, and it can be copied into the line as it stands. Raw completions carry
    // their text in another member and take the long way.
    if (auto plain = shape_ == Shape::GenerateRaw ? std::nullopt : anthropic::plainDelta(data)) {
      if (plain->text.size() > 2) line(out, plain->text);
      if (!plain->finish.empty()) finish_ = std::string(plain->finish);
      return true;
    }
    auto parsed = parseJSON(data);
    if (!parsed || !parsed->is_object()) {
      problem_ = "the engine sent an event that is not a JSON object";
      return false;
    }
    // Read before the choices are checked, because the chunk that carries the usage may have an
    // empty choices list and would return just below.
    if (const Json& usage = jsonMember(*parsed, "usage"); usage.is_object()) usage_ = usage;
    const Json& choices = jsonMember(*parsed, "choices");
    if (!choices.is_array() || choices.empty()) return true;
    const Json& delta = jsonMember(choices[0], "delta");
    const Json& text = shape_ == Shape::GenerateRaw ? jsonMember(choices[0], "text") : jsonMember(delta, "content");
    if (text.is_string() && !text.empty()) line(out, text.dump());
    if (const Json& calls = jsonMember(delta, "tool_calls"); calls.is_array()) {
      for (const auto& c : calls) collect(c);
    }
    if (const Json& f = jsonMember(choices[0], "finish_reason"); f.is_string()) finish_ = f.get<std::string>();
    return true;
  }

  // A piece of a tool call: a new index starts a call, the arguments come in pieces.
  void collect(const Json& call) {
    const Json& index = jsonMember(call, "index");
    // A piece without a usable index belongs to call 0. The limit of 64 keeps an index sent by the
    // engine from deciding how much memory the resize takes.
    std::size_t i = index.is_number_unsigned() ? index.get<std::size_t>() : 0;
    if (i >= 64) return;
    if (calls_.size() <= i) calls_.resize(i + 1);
    const Json& f = jsonMember(call, "function");
    // Pieces are appended in order of arrival: {"city": followed by "Rome"} makes {"city":"Rome"},
    // which is parsed only in end().
    if (jsonMember(f, "name").is_string()) calls_[i].first += jsonMember(f, "name").get<std::string>();
    if (jsonMember(f, "arguments").is_string()) calls_[i].second += jsonMember(f, "arguments").get<std::string>();
  }

  // The time now, written once a second.
  const std::string& stamp() {
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // Lines within the same second reuse the formatted text, as a fast stream would otherwise
    // format the same time over and over.
    if (now != stamped_) {
      stamped_ = now;
      stamp_ = formatTimeRFC3339(now);
    }
    return stamp_;
  }

  // {"model":…,"created_at":"…",
  void opening(std::string& out) {
    out.append("{\"model\":").append(quotedModel_).append(",\"created_at\":\"").append(stamp()).append("\",");
  }

  // The text as the shape holds it: the message's content, or the response. quoted: its JSON
  // string.
  void said(std::string& out, std::string_view quoted) const {
    if (shape_ != Shape::Chat) {
      out.append("\"response\":").append(quoted);
      return;
    }
    out.append("\"message\":{\"role\":\"assistant\",\"content\":").append(quoted).append("}");
  }

  // One line of text.
  void line(std::string& out, std::string_view quoted) {
    // Set by the first text only; it parts the prompt's evaluation from the answer's.
    if (!firstAt_) firstAt_ = Clock::now();
    opening(out);
    said(out, quoted);
    out.append(",\"done\":false}\n");
  }

  // The three parts add up to the total. With the head at 2 s, the first text at 3 s and the end
  // at 7 s after began_, load is 2 s, prompt evaluation 1 s and evaluation 4 s. A moment that
  // never came counts as now, which makes the part after it zero. Any finish reason but length is
  // told as stop.
  Json closing(Clock::time_point now) const {
    const auto head = headAt_.value_or(now);
    const auto first = firstAt_.value_or(now);
    return Json{{"done", true},
                {"done_reason", finish_ == "length" ? "length" : "stop"},
                {"total_duration", nanos(now - began_)},
                {"load_duration", nanos(head - began_)},
                {"prompt_eval_count", usageCount(usage_, "prompt_tokens")},
                {"prompt_eval_duration", nanos(first - head)},
                {"eval_count", usageCount(usage_, "completion_tokens")},
                {"eval_duration", nanos(now - first)}};
  }

  // Tool calls wait until here because their arguments are whole only now. They go out on a line
  // of their own with done false, and are erased from the message so that the last line does not
  // repeat them.
  void end(std::string& out) {
    ended_ = true;
    Json message{{"role", "assistant"}, {"content", ""}};
    if (!calls_.empty()) {
      Json calls = Json::array();
      for (const auto& [name, arguments] : calls_) calls.push_back(ollamaCall(name, arguments));
      message["tool_calls"] = std::move(calls);
      opening(out);
      out.append("\"message\":").append(message.dump()).append(",\"done\":false}\n");
      message.erase("tool_calls");
    }
    Json last = closing(Clock::now());
    opening(out);
    if (shape_ == Shape::Chat) {
      out.append("\"message\":").append(message.dump());
    } else {
      said(out, "\"\"");
    }
    // opening() has already begun the object, so the brace that starts last's text is dropped and
    // its members follow on, closing brace included.
    out.append(",").append(last.dump().substr(1)).append("\n");
  }

  bool whole(std::string& out) {
    auto answer = parseJSON(body_);
    // The conditional yields a temporary, which this reference keeps alive to the end of the
    // function.
    const Json& choices = answer ? jsonMember(*answer, "choices") : Json();
    if (!choices.is_array() || choices.empty()) {
      problem_ = answer ? "the engine's answer has no choice" : "the engine's answer is not a JSON object";
      return false;
    }
    const Json& m = jsonMember(choices[0], "message");
    const Json& text = shape_ == Shape::GenerateRaw ? jsonMember(choices[0], "text") : jsonMember(m, "content");
    // Content that is not a string, such as the null beside tool calls, becomes empty text.
    Json message{{"role", "assistant"}, {"content", text.is_string() ? text : Json("")}};
    if (const Json& calls = jsonMember(m, "tool_calls"); calls.is_array() && !calls.empty()) {
      Json made = Json::array();
      for (const auto& c : calls) {
        const Json& f = jsonMember(c, "function");
        const Json& name = jsonMember(f, "name");
        const Json& arguments = jsonMember(f, "arguments");
        made.push_back(ollamaCall(name.is_string() ? name.get<std::string>() : "",
                                  arguments.is_string() ? arguments.get<std::string>() : "{}"));
      }
      message["tool_calls"] = std::move(made);
    }
    const Json& f = jsonMember(choices[0], "finish_reason");
    finish_ = f.is_string() ? f.get<std::string>() : "stop";
    usage_ = jsonMember(*answer, "usage");
    // A whole answer comes at once: the gateway cannot tell its parts' times apart, so all of it
    // is the evaluation's.
    headAt_ = firstAt_ = began_;
    Json reply{{"model", model_}, {"created_at", stamp()}};
    if (shape_ == Shape::Chat) {
      reply["message"] = std::move(message);
    } else {
      reply["response"] = std::move(message["content"]);
    }
    Json last = closing(Clock::now());
    // Whole and streamed answers share closing(), so their counts and durations are worked out
    // alike.
    for (auto& [k, v] : last.items()) reply[k] = std::move(v);
    out = reply.dump();
    return true;
  }

  // The quoted form is made once, since every streamed line repeats it.
  std::string model_, quotedModel_;
  std::chrono::sys_seconds stamped_{};
  std::string stamp_;
  Clock::time_point began_;
  Shape shape_;
  std::optional<Clock::time_point> headAt_, firstAt_;
  bool ended_ = false;
  std::string finish_;
  Json usage_;
  std::vector<std::pair<std::string, std::string>> calls_;  // {name, arguments}
};

}  // namespace

std::unique_ptr<AnswerTranslation> chatAnswer(std::string model, Clock::time_point began, Shape shape) {
  return std::make_unique<ChatAnswer>(std::move(model), began, shape);
}

std::string loadedBody(const std::string& model, bool unloaded) {
  return Json{{"model", model},
              {"created_at", formatTimeRFC3339(std::chrono::system_clock::now())},
              {"response", ""},
              {"done", true},
              {"done_reason", unloaded ? "unload" : "load"}}
      .dump();
}

}  // namespace tarvinel::server::ollama
