/*
 * Sorts an engine's answer by its head, which must come before the body, then gathers an error or
 * whole body in body_ and hands a stream's events to chunk. Once problem_ is set, further pieces
 * are ignored.
 */
#include "server/engine_answer.h"

namespace tarvinel::server {

std::int64_t usageCount(const Json& usage, const char* member) {
  const Json& n = jsonMember(usage, member);
  return n.is_number_integer() ? n.get<std::int64_t>() : 0;
}

std::string engineError(const std::string& body) {
  if (auto parsed = parseJSON(body)) {
    const Json& e = jsonMember(*parsed, "error");
    // An object's message wins, then a plain string: {"error":"busy"} gives busy.
    if (const Json& m = jsonMember(e, "message"); m.is_string()) return m.get<std::string>();
    if (e.is_string()) return e.get<std::string>();
  }
  return body.empty() ? "the engine failed" : body;
}

void EngineAnswer::head(int status, std::string_view type) {
  status_ = status;
  mode_ = status != 200 ? Mode::Error : type.starts_with("text/event-stream") ? Mode::Stream : Mode::Whole;
}

void EngineAnswer::feed(std::string_view piece, std::string& out) {
  if (!problem_.empty()) return;
  if (mode_ != Mode::Stream) {
    // The piece that crosses the limit is still appended, so body_ passes it by one piece at most.
    if (body_.size() + piece.size() > kMaxWhole) problem_ = "the engine's answer is too large";
    body_.append(piece);
    return;
  }
  bool whole = events_.feed(piece, [&](const std::string& data) { return chunk(data, out); });
  if (!whole && problem_.empty()) problem_ = "an event of the engine's stream is too large";
}

}  // namespace tarvinel::server
