// The API dialects the gateway speaks in front of the engines' OpenAI chat completions. A
// dialect is a translation of the request before the exchange and of the answer behind it: the
// request path (keys, queues, loading, metrics) is the one every request takes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvinel::server {

enum class Dialect : std::uint8_t { OpenAI, Anthropic, Ollama };

// "openai", "anthropic", "ollama": the metrics' label.
const char* dialectName(Dialect dialect);

// A dialect's common request as its quick reading wrote it: the model, and the engine's chat
// completion as text.
struct PlainChat {
  std::string model, body;
};

// The engine's answer made into the dialect's, as it comes: fed the engine's body piece by
// piece, it gives what the client gets.
class AnswerTranslation {
 public:
  virtual ~AnswerTranslation() = default;
  // The engine's status and content type.
  virtual void head(int status, std::string_view type) = 0;
  // The content type the client's answer takes, after head: by default the engine's.
  virtual std::string type(std::string_view engine) const { return std::string(engine); }
  // A piece of the engine's body: what it completes of the client's answer goes on out.
  virtual void feed(std::string_view piece, std::string& out) = 0;
  // The engine's side ended whole: the rest of the answer on out, or false when the answer must
  // end as a cut one (the engine's was cut or malformed; problem() says why).
  virtual bool finish(std::string& out) = 0;
  virtual std::string problem() const = 0;
  // The client has had nothing of a stream for a while: what tells it the stream is alive,
  // where the dialect has such a thing.
  virtual void idle(std::string& out) { (void)out; }
};

}  // namespace tarvinel::server
