// The engine's chat completion as a dialect's translation reads it: a whole answer kept to the
// end, a stream split into its events' data, the bounds past which an answer is given up as the
// engine's fault, and what every translation reads of the answer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "server/dialect.h"

namespace tarvinel::server {

// What a whole answer (not a stream) may hold.
inline constexpr std::size_t kMaxWhole = std::size_t(64) << 20;
// One event of a stream.
inline constexpr std::size_t kMaxEvent = std::size_t(8) << 20;

// Server-sent events in, their data out: each whole event's data lines joined, as they complete.
class EventReader {
 public:
  // False when an event grew past kMaxEvent.
  template <class F>
  bool feed(std::string_view piece, F&& onData) {
    pending_.append(piece);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = pending_.find("\n\n", start);
      std::size_t crlf = pending_.find("\r\n\r\n", start);
      std::size_t skip = 2;
      if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
        end = crlf;
        skip = 4;
      }
      if (end == std::string::npos) break;
      if (!onData(dataOf(std::string_view(pending_).substr(start, end - start)))) return true;
      start = end + skip;
    }
    pending_.erase(0, start);
    return pending_.size() <= kMaxEvent;
  }

 private:
  static std::string dataOf(std::string_view event) {
    std::string data;
    while (!event.empty()) {
      std::size_t nl = event.find('\n');
      std::string_view line = event.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data.append(line);
      }
      if (nl == std::string_view::npos) break;
      event.remove_prefix(nl + 1);
    }
    return data;
  }
  std::string pending_;
};

// A token count of the engine's usage; 0 when it gives none.
std::int64_t usageCount(const Json& usage, const char* member);
// The message of an engine's error answer: its error.message (or its error as text), else the
// answer's text as it came.
std::string engineError(const std::string& body);

// What every translation does with the engine's body: an error or a whole answer is kept until
// the end (within kMaxWhole); a stream is split into its events, whose data go to chunk. A fault
// sets problem_, and what follows it is dropped: the answer ends cut.
class EngineAnswer : public AnswerTranslation {
 public:
  void head(int status, std::string_view type) override;
  void feed(std::string_view piece, std::string& out) override;
  std::string problem() const override { return problem_; }

 protected:
  enum class Mode { Whole, Stream, Error };
  // One event's data of a stream: false once the stream is over (its end, or a fault).
  virtual bool chunk(const std::string& data, std::string& out) = 0;

  Mode mode_ = Mode::Whole;
  int status_ = 0;
  std::string body_;  // the whole answer, or the error
  std::string problem_;

 private:
  EventReader events_;
};

}  // namespace tarvinel::server
