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
Result<std::pair<HttpResponse, std::string>> httpRead(const Context& ctx, const HttpRequest& req, std::size_t maxBody);

}  // namespace tarvinel::platform
