// Requests from the gateway to its engines: HTTP/1.1 over loopback on the gateway's own loop,
// with the engines' connections kept for the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace boost::asio {
class io_context;
}

namespace tarvinel::server {

class Upstream {
 public:
  struct Request {
    int port = 0;        // on 127.0.0.1
    std::string target;  // "/v1/chat/completions"
    std::string body;    // JSON, POSTed
    std::string accept;  // passed on when not empty
  };
  struct Handlers {
    // The engine's head: its status and its Content-Type.
    std::function<void(int status, const std::string& contentType)> head;
    // A piece of the body as it came, chunked framing removed: false when there is no room for
    // it now, which holds the transfer until resume() gives the same piece again.
    std::function<bool(std::string_view piece)> data;
    // Last, once: nothing when the body ended, else why it did not (cancel() gives "context
    // canceled"). head may not have come.
    std::function<void(std::optional<Error>)> done;
  };

  // On the caller's loop, which one thread runs and which no longer runs when this is destroyed.
  // afterTurn runs on the loop once all that one read from an engine brought has been handed
  // out (and after a resume): for work better done once for all of it, such as one write.
  Upstream(boost::asio::io_context& io, std::function<void()> afterTurn);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Starts the request; the number names it to resume and cancel. The handlers never run
  // inside these calls. add, resume and cancel may come from any thread.
  std::uint64_t add(Request req, Handlers handlers);
  void resume(std::uint64_t id);
  // Ends the request now (its done follows); one that has ended already is left alone.
  void cancel(std::uint64_t id);
  void cancelAll();
  // Closes the connections kept to the engine at port (on the loop's thread only): an engine
  // told to stop while one is open would wait for it.
  void closeKept(int port);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvinel::server
