// The dialects' common requests and the engine's common chunk, read as text in one pass by
// PlainJSON and written as what the engine or the client gets without building either. Each
// gives up on anything it is not sure of (a member repeated or unknown, a null, a form it does
// not write), and the dialect's whole reading decides; when one answers, it gives what the
// whole reading gives.
#include <array>
#include <utility>

#include "core/plain_json.h"
#include "server/anthropic.h"
#include "server/ollama.h"

namespace tarvinel::server {

namespace {

// A name's position here is its bit in PlainRequest::seen_, so the order itself is free but the
// count must fit an unsigned.
constexpr std::array<std::string_view, 9> kMembers = {
    "model", "max_tokens", "stream", "system", "messages", "temperature", "top_p", "top_k", "stop_sequences"};

// A conversation of text: [{"role":…,"content":"…"}, …], each turn's content kept as its JSON
// string.
class PlainTurns : public PlainJSON {
 protected:
  explicit PlainTurns(std::string_view body) : PlainJSON(body, true) {}

  // A string without escapes, as it stands.
  bool plainString(std::string_view& text) {
    bool escaped = false;
    // An escaped string is given up because callers compare these bytes or hand them back as the
    // model's name, and they would differ from the decoded value.
    return at('"') && string(text, escaped) && !escaped;
  }

  // In both loops opensEmpty settles whether there is a first item, and next whether another
  // follows. An empty list succeeds and leaves turns_ empty. The flag system tells whether a turn
  // may have the system role: PlainOllamaChat allows it, PlainRequest does not.
  bool messages(bool system) {
    if (!at('[')) return false;
    for (bool more = !opensEmpty(']'); more;) {
      if (!at('{')) return false;
      std::string_view role, content;
      for (bool inner = !opensEmpty('}'); inner;) {
        std::string_view key;
        if (!memberName(key)) return false;
        // A second "role" finds role filled and falls through to the final else, which gives up.
        // For "content" a null data() means not read yet.
        if (key == "role" && role.empty()) {
          if (!plainString(role) || (role != "user" && role != "assistant" && (!system || role != "system")))
            return false;
        } else if (key == "content" && content.data() == nullptr) {
          // Only a string is taken, so content given as a list of blocks is left to the whole
          // reading. The span keeps quotes and escapes, ready to be copied out unchanged.
          if (!at('"') || !span(2, content)) return false;
        } else {
          return false;
        }
        if (!next('}', inner)) return false;
      }
      if (role.empty() || content.data() == nullptr) return false;
      turns_.push_back({role, content});
      if (!next(']', more)) return false;
    }
    return true;
  }

  // The turns as the engine's messages, after what comes before them.
  void writeTurns(std::string& b, const char* comma) const {
    // The role can go between quotes unescaped because messages() admits only a few fixed words.
    // The caller's comma goes before the first turn only: "" when nothing precedes it, "," after a
    // system message.
    for (const auto& [role, content] : turns_) {
      b.append(comma).append("{\"role\":\"").append(role).append("\",\"content\":").append(content).append("}");
      comma = ",";
    }
  }

  // Role and content as views into the body, which must outlive this reader.
  std::vector<std::pair<std::string_view, std::string_view>> turns_;
};

class PlainRequest : public PlainTurns {
 public:
  explicit PlainRequest(std::string_view body) : PlainTurns(body) {}

  std::optional<PlainChat> read() {
    space();
    if (!at('{') || !object(1)) return std::nullopt;
    space();
    // "messages" is checked by its bit and not by turns_, since an empty list is accepted here and
    // leaves no turn behind.
    if (!atEnd() || model_.empty() || max_.empty() || !had("messages")) return std::nullopt;
    return PlainChat{std::string(model_), written()};
  }

 private:
  bool had(std::string_view member) const {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] == member) return (seen_ >> i & 1) != 0;
    }
    return false;
  }

  bool member(int depth, std::string_view key) override {
    // Deeper members belong to a value being stepped over, such as metadata, and must not be taken
    // for the request's own.
    if (depth > 1) return value(depth);
    if (key == "metadata") return value(depth);  // the engine has no use for it
    std::size_t i = 0;
    while (i < kMembers.size() && kMembers[i] != key) ++i;
    // An unknown name leaves i at 9 and gives up. "max_tokens" is at 1, so its first sight sets
    // the bit worth 2 and a second one finds it set.
    if (i == kMembers.size() || (seen_ >> i & 1) != 0) return false;
    seen_ |= 1U << i;
    if (key == "model") return plainString(model_);
    if (key == "max_tokens") return count(max_);
    // stream_ is set before the word is checked, which does not matter: if word() fails, the whole
    // reading is dropped.
    if (key == "stream") return at('t') ? (stream_ = true, word("true")) : word("false");
    if (key == "system") return at('"') && span(depth, system_);
    if (key == "messages") return messages(false);
    if (key == "stop_sequences") return strings(stop_);
    // The other six names have returned by now, so the key is one of the three numbers. Excluding
    // the first characters of all other JSON values leaves a number, whose text is kept as
    // written: 0.70 stays 0.70.
    std::string_view& number = key == "temperature" ? temperature_ : key == "top_p" ? topP_ : topK_;
    return !at('"') && !at('t') && !at('f') && !at('n') && !at('[') && !at('{') && span(depth, number);
  }

  // An integer of at least 1 that 64 bits hold.
  bool count(std::string_view& digits) {
    // 18 digits reach 999999999999999999, which a signed 64-bit integer holds, while 19 could
    // overflow. The first-digit test refuses 0 and negatives; the search below refuses 1.0 and
    // 1e3.
    if (!span(1, digits) || digits.size() > 18 || digits[0] < '1' || digits[0] > '9') return false;
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  }

  bool strings(std::string_view& list) {
    // Marks the opening bracket, so that the list can be copied whole, brackets and escapes
    // included, without keeping each string.
    const char* from = p_;
    if (!at('[')) return false;
    for (bool more = !opensEmpty(']'); more;) {
      std::string_view text;
      bool escaped = false;
      if (!at('"') || !string(text, escaped) || !next(']', more)) return false;
    }
    list = std::string_view(from, static_cast<std::size_t>(p_ - from));
    return true;
  }

  // The system prompt becomes the first message: max_tokens 5, system "s" and a user turn "hi" for
  // model m give
  // {"model":"m","max_tokens":5,"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]}.
  // Members that were absent are left out, and stop_sequences goes out as stop.
  std::string written() const {
    std::string b;
    b.reserve(128 + static_cast<std::size_t>(end_ - p_));
    b.append("{\"model\":\"").append(model_).append("\",\"max_tokens\":").append(max_).append(",\"messages\":[");
    const char* comma = "";
    if (system_.data() != nullptr) {
      b.append("{\"role\":\"system\",\"content\":").append(system_).append("}");
      comma = ",";
    }
    writeTurns(b, comma);
    b.append("]");
    if (temperature_.data() != nullptr) b.append(",\"temperature\":").append(temperature_);
    if (topP_.data() != nullptr) b.append(",\"top_p\":").append(topP_);
    if (topK_.data() != nullptr) b.append(",\"top_k\":").append(topK_);
    if (stop_.data() != nullptr) b.append(",\"stop\":").append(stop_);
    // A request that says false and one that says nothing are written alike, without a stream
    // member. A streamed one also asks for the usage figures.
    if (stream_) b.append(",\"stream\":true,\"stream_options\":{\"include_usage\":true}");
    b.append("}");
    return b;
  }

  unsigned seen_ = 0;
  // A null data() means the member was absent. model_ is held without its quotes, system_ and
  // stop_ as complete JSON values.
  std::string_view model_, max_, system_, temperature_, topP_, topK_, stop_;
  bool stream_ = false;
};

// {"choices":[{"delta":{"content":"…"},"finish_reason":…},…],…}: the first choice's text and
// finish. Tool calls, a usage object or a member repeated where it is read give up.
class PlainChunk : public PlainJSON {
 public:
  explicit PlainChunk(std::string_view chunk) : PlainJSON(chunk, true) {}

  // The delta's text and finish are views into the chunk, so the chunk must outlive the answer. A
  // chunk without choices still answers, with delta_ as it was constructed.
  std::optional<anthropic::PlainDelta> read() {
    space();
    if (!at('{') || !object(1)) return std::nullopt;
    space();
    if (!atEnd()) return std::nullopt;
    return delta_;
  }

 private:
  bool member(int depth, std::string_view key) override {
    if (depth != 1) return value(depth);
    // A null usage is stepped over; a real one carries figures this reader has no place for, so it
    // gives up.
    if (key == "usage") return word("null");
    if (key != "choices") return value(depth);
    if (std::exchange(choices_, true)) return false;
    if (!at('[')) return value(depth);  // not a list: no choice to read
    int index = 0;
    for (bool more = !opensEmpty(']'); more; ++index) {
      // Only the item at index 0 is read, and only when it is an object. Later choices are stepped
      // over, yet still have to be well formed.
      if (!(index == 0 && at('{') ? choice() : value(2)) || !next(']', more)) return false;
    }
    return true;
  }

  // The first choice: {"delta":{…},"finish_reason":…}.
  bool choice() {
    bool delta = false, finish = false;
    for (bool more = !opensEmpty('}'); more;) {
      std::string_view key;
      bool escaped = false;
      if (!memberName(key)) return false;
      if (key == "delta") {
        if (std::exchange(delta, true) || !(at('{') ? deltaObject() : value(3))) return false;
      } else if (key == "finish_reason") {
        if (std::exchange(finish, true)) return false;
        if (at('"')) {
          // The finish reason is kept without its quotes, so an escape in it could not be handed
          // on as it stands.
          if (!string(delta_.finish, escaped) || escaped) return false;
        } else if (!word("null")) {
          return false;
        }
      } else if (!value(3)) {
        return false;
      }
      if (!next('}', more)) return false;
    }
    return true;
  }

  // {"content":"…","role":…}: the text as its JSON string, quotes and all.
  bool deltaObject() {
    bool content = false;
    for (bool more = !opensEmpty('}'); more;) {
      std::string_view key;
      if (!memberName(key)) return false;
      // Gives up on the name alone, even when the value is null.
      if (key == "tool_calls") return false;
      if (key == "content") {
        if (std::exchange(content, true)) return false;
        // A null leaves delta_.text untouched, whereas an empty string sets it to its two quotes.
        if (at('"') ? !span(4, delta_.text) : !word("null")) return false;
      } else if (!value(4)) {
        return false;
      }
      if (!next('}', more)) return false;
    }
    return true;
  }

  bool choices_ = false;
  anthropic::PlainDelta delta_;
};

// Ollama's common chat: {"model":"…","messages":[…],"stream":…}, streamed unless it says not.
class PlainOllamaChat : public PlainTurns {
 public:
  explicit PlainOllamaChat(std::string_view body) : PlainTurns(body) {}

  std::optional<PlainChat> read() {
    space();
    if (!at('{') || !object(1)) return std::nullopt;
    space();
    if (!atEnd() || model_.empty() || !sawMessages_) return std::nullopt;
    std::string b;
    b.reserve(96 + static_cast<std::size_t>(end_ - p_));
    b.append("{\"model\":\"").append(model_).append("\",\"messages\":[");
    writeTurns(b, "");
    // Streaming is spelled out for the engine because it is the default here: a request without
    // "stream" gets the first form, and only an explicit false gets the second.
    b.append(stream_ ? "],\"stream\":true,\"stream_options\":{\"include_usage\":true}}" : "]}");
    return PlainChat{std::string(model_), std::move(b)};
  }

 private:
  bool member(int depth, std::string_view key) override {
    if (depth > 1) return value(depth);
    if (key == "model" && model_.empty()) return plainString(model_);
    // The flag is set before the turns are read and is what read() checks, so an empty list counts
    // as present and a second list gives up.
    if (key == "messages" && !sawMessages_) return (sawMessages_ = true, messages(true));
    if (key == "stream" && !sawStream_) {
      sawStream_ = true;
      stream_ = at('t');
      return stream_ ? word("true") : word("false");
    }
    // Any other member, such as options, ends the attempt, as does a repeated one.
    return false;
  }

  std::string_view model_;
  bool sawMessages_ = false, sawStream_ = false, stream_ = true;
};

}  // namespace

std::optional<anthropic::PlainDelta> anthropic::plainDelta(std::string_view chunk) { return PlainChunk(chunk).read(); }

std::optional<PlainChat> anthropic::plainChatRequest(std::string_view body) { return PlainRequest(body).read(); }

std::optional<PlainChat> ollama::plainChatRequest(std::string_view body) { return PlainOllamaChat(body).read(); }

}  // namespace tarvinel::server
