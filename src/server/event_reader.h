// The engine's answer as a translation reads it: server-sent events split into their data, and
// the bounds past which an answer is given up as the engine's fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace tarvinel::server
