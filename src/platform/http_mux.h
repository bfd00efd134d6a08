// Many requests at once on one event loop, over libcurl's multi interface: for the tests and
// benchmarks that play a client of many streams. The program does not link it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/http.h"

namespace boost::asio {
class io_context;
}

namespace tarvinel::platform {

// Many requests at once on one event loop (libcurl's multi interface on the loop's sockets and
// timer), for a proxy: each delivers its response head, then its body piece by piece, then its
// end, to handlers that run on the loop's thread and must not block. Redirects are not followed.
// A body handler with no room for a piece returns false: the transfer pauses, and the same piece
// comes again after resume(). add, resume and cancel may be called from any thread: they are
// posted to the loop.
class HttpMux {
 public:
  struct Handlers {
    std::function<void(const HttpResponse&)> head;
    std::function<bool(std::string_view piece)> data;
    // Last, once: nothing when the body ended, else why it did not (cancel() gives "context
    // canceled"). head may not have come.
    std::function<void(std::optional<Error>)> done;
  };

  // On a loop and a thread of its own.
  static Result<std::unique_ptr<HttpMux>> start();
  // On the caller's loop, which must be run by one thread at a time, and must no longer run when
  // the mux is destroyed.
  static Result<std::unique_ptr<HttpMux>> start(boost::asio::io_context& io);
  // Ends what is still running (each gets done with "context canceled"), and its own thread.
  ~HttpMux();
  HttpMux(const HttpMux&) = delete;
  HttpMux& operator=(const HttpMux&) = delete;

  // Starts the request; the number names it to resume and cancel.
  std::uint64_t add(HttpRequest req, Handlers handlers);
  void resume(std::uint64_t id);
  // Ends the request now (its done follows); one that has ended already is left alone.
  void cancel(std::uint64_t id);
  // Ends every request running now, as cancel() does.
  void cancelAll();

  struct Impl;

 private:
  explicit HttpMux(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvinel::platform
