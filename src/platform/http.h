// HTTP over libcurl: the one client every request of the program goes through, to TCP hosts or
// to a unix socket. Redirects are followed here, by hand, so that each target can be checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace boost::asio {
class io_context;
}

namespace tarvinel::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Limits; unset ones do not apply. timeout covers the whole request including the body;
  // connectTimeout the TCP connection and TLS handshake; headerTimeout the wait for the
  // response headers after connecting.
  std::optional<Clock::duration> timeout;
  std::optional<Clock::duration> connectTimeout;
  std::optional<Clock::duration> headerTimeout;

  // Redirects: below zero a redirect answer fails the request; otherwise at most this many are
  // followed, and one more fails with redirectLimitMessage. Every target must pass checkURL.
  int maxRedirects = -1;
  std::string redirectLimitMessage = "too many redirects";
  std::function<Result<void>(std::string_view url)> checkURL;

  std::string unixSocket;  // non-empty: connect to this socket instead of the URL's host

  // A token sent as "Authorization: Bearer <token>" only while the request's URL has the
  // scheme, host and port of bearerOrigin: a redirect elsewhere does not carry it.
  std::string bearer;
  std::string bearerOrigin;
};

// "scheme://host:port" of a URL, lower-cased and with the scheme's default port filled in;
// empty when it does not parse.
std::string urlOrigin(std::string_view url);

struct HttpResponse {
  int status = 0;
  std::string url;  // the URL that answered, after redirects
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
};

// Called once with the final response's status and headers; an error ends the request.
using ResponseFn = std::function<Result<void>(const HttpResponse&)>;
// Called with each piece of the body (at most 64 KiB); an error ends the request with that
// error, false ends it quietly as complete.
using DataFn = std::function<Result<bool>(std::string_view piece)>;

// Sends the request and streams the final response's body to onData. Transport failures read
// `Get "<url>": <reason>`; when the context ends the result is its error, wrapped the same way.
Result<HttpResponse> httpFetch(const Context& ctx, const HttpRequest& req, const ResponseFn& onResponse,
                               const DataFn& onData);

// The response and at most maxBody bytes of its body; the rest is not read.
Result<std::pair<HttpResponse, std::string>> httpRead(const Context& ctx, const HttpRequest& req,
                                                      std::size_t maxBody);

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
