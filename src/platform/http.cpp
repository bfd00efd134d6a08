/*
 * Performs blocking HTTP requests over libcurl and hands the answer to the caller's handlers.
 * httpFetch makes sure the library is loaded, then runs one BlockingCall per hop, resolving and
 * checking each redirect target before the next. A call sets up an easy handle, drives it on a
 * private multi handle so that a cancelled context can interrupt the wait, and gets headers and
 * body back through libcurl's callbacks. libcurl() dereferences the load result, so loadCurl()
 * must have succeeded first. The request options, head parsing and error wording here also serve
 * the event-loop client in http_mux.cpp.
 */
#include "platform/http.h"

#include "platform/curl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <thread>

#include "core/text.h"
#include "platform/files.h"
#include "platform/shared_library.h"

namespace tarvinel::platform {

using namespace std::chrono_literals;

template <bool Linked>
Result<void> bindCurl(CurlApi& api, [[maybe_unused]] const SharedLibrary* library) {
  CURL_FUNCTIONS(TARVINEL_API_BIND)
  api.curl_global_init(CURL_GLOBAL_DEFAULT);
  return {};
}

// libcurl, opened and initialised once, by the first request.
const Result<CurlApi>& loadCurl() {
  // The template argument is settled at compile time: an empty library name picks the Linked form
  // of bindCurl.
  return loadApi<CurlApi>("libcurl", TARVINEL_CURL_LIBRARY, bindCurl<TARVINEL_CURL_LIBRARY[0] == '\0'>);
}

// The table, once loadCurl() has succeeded.
const CurlApi& libcurl() { return *loadCurl(); }

namespace {

// Other 3xx codes, such as 300 and 304, are ordinary responses here, even when they carry a
// Location.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Capitalises the method for error messages: "POST" becomes "post", then 'p' - 'a' + 'A' gives
// "Post". The arithmetic needs a letter in first place.
std::string methodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string word = toLower(method);
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

// The URL comes separately from req because after a redirect the one that failed is no longer
// req.url.
Error transportError(const HttpRequest& req, const std::string& url, const Error& cause) {
  return wrap(strprintf("%s %q", methodWord(req.method), url), cause);
}

namespace {

// The target of a Location header, resolved against the URL that sent it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(libcurl().curl_url(), libcurl().curl_url_cleanup);
  if (!u || libcurl().curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      libcurl().curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(errorf("invalid redirect location %q", location));
  }
  char* out = nullptr;
  if (libcurl().curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    return fail(errorf("invalid redirect location %q", location));
  }
  // Copied first, because the buffer belongs to libcurl and goes back through curl_free.
  std::string result(out);
  libcurl().curl_free(out);
  return result;
}

}  // namespace

// The request's own options on the handle (its URL, method, body, socket, time limits and
// headers); the headers list must outlive the transfer.
void applyRequest(CURL* h, const HttpRequest& req, const std::string& url, HeaderList& headers) {
  libcurl().curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not do in a program with
  // several threads.
  libcurl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // httpFetch follows redirects itself; if libcurl did, checkURL and the bearer origin test would
  // be bypassed.
  libcurl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Goes with the 64 KiB limit on a body piece that http.h promises to handlers.
  libcurl().curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  libcurl().curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvinel");
  // Every body byte reaches the caller as sent; no transfer decoding is asked for.
  libcurl().curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (req.method != "GET") libcurl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A POST with no body still takes this path, so that it goes out as a real POST of length zero.
  if (!req.body.empty() || req.method == "POST") {
    // libcurl keeps this pointer without copying the bytes, so req must stay alive and unchanged
    // until the transfer ends. The explicit size lets a body contain NUL bytes.
    libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!req.unixSocket.empty()) libcurl().curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (req.connectTimeout) {
    libcurl().curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*req.connectTimeout).count()));
  }
  if (req.timeout) {
    libcurl().curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*req.timeout).count()));
  }
  for (const auto& [name, value] : req.headers) {
    // The append returns the head of the list, usually the same pointer as before. Without
    // release(), reset() would free the very list it is about to hold.
    headers.reset(libcurl().curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  if (!req.bearer.empty() && !req.bearerOrigin.empty() && urlOrigin(url) == urlOrigin(req.bearerOrigin)) {
    headers.reset(libcurl().curl_slist_append(headers.release(), ("Authorization: Bearer " + req.bearer).c_str()));
  }
  // No "Expect: 100-continue" round trip for small bodies.
  headers.reset(libcurl().curl_slist_append(headers.release(), "Expect:"));
  libcurl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
}

// A response head read line by line: true once the final (not 1xx) head is complete.
bool readHeadLine(HttpResponse& response, std::string_view line) {
  std::string_view text = trimSpace(line);
  if (text.starts_with("HTTP/")) {
    // A status line starts a new head, so headers of an earlier interim one are dropped.
    response.headers.clear();
    auto space = text.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, and the three characters from 9 give 200. A line
    // with no space gives status 0.
    response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(space + 1, 3)).c_str());
    return false;
  }
  // The blank line ends a head. After "100 Continue" it returns false, and the real head that
  // follows is the one that counts.
  if (text.empty()) return !(response.status >= 100 && response.status < 200);
  auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    response.headers.emplace_back(std::string(trimSpace(text.substr(0, colon))),
                                  std::string(trimSpace(text.substr(colon + 1))));
  }
  return false;
}

namespace {

// One request and its response, without following redirects.
class BlockingCall {
 public:
  BlockingCall(const Context& ctx, const HttpRequest& req, std::string url, bool redirectHop,
               const ResponseFn& onResponse, const DataFn& onData)
      : ctx_(ctx), req_(req), url_(std::move(url)), hop_(redirectHop), onResponse_(onResponse), onData_(onData) {}

  // Call once per object: the flags and the response are not reset between runs.
  Result<HttpResponse> run();

 private:
  static std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t headerLine(std::string_view line);
  std::size_t body(std::string_view piece);
  // The request's options and headers on the handle; the headers list must outlive the transfer.
  void configure(CURL* h, HeaderList& headers);
  // Runs the transfer until it ends, the context ends or the header time limit passes (then
  // ended says why); returns libcurl's result.
  CURLcode perform(CURLM* m, CURL* h, std::optional<Error>& ended);
  // Whether the final status and headers are in, and this call is not merely a redirect.
  bool deliversBody() const { return headersDone_ && !redirecting_; }

  // The context, request and handlers are borrowed and must outlive the call; the URL is a copy of
  // its own.
  const Context& ctx_;
  const HttpRequest& req_;
  std::string url_;
  bool hop_;
  const ResponseFn& onResponse_;
  const DataFn& onData_;
  HttpResponse response_;
  bool headersDone_ = false;
  bool redirecting_ = false;
  bool stopped_ = false;  // the body reader had enough
  // An error returned by a handler, kept here because libcurl only learns that the callback
  // refused the data.
  std::optional<Error> error_;
  // libcurl writes here through a raw pointer, so the object must stay in place during the
  // transfer. An empty string means it left no detail.
  char curlError_[CURL_ERROR_SIZE] = {};
};

std::size_t BlockingCall::onHeaderLine(char* data, std::size_t size, std::size_t n, void* self) {
  // headerLine returns a go-on flag, not a length. libcurl wants the full byte count back, and
  // anything else aborts the transfer.
  return static_cast<BlockingCall*>(self)->headerLine(std::string_view(data, size * n)) == 0 ? 0 : size * n;
}

std::size_t BlockingCall::onBody(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<BlockingCall*>(self)->body(std::string_view(data, size * n));
}

std::size_t BlockingCall::headerLine(std::string_view line) {
  if (readHeadLine(response_, line)) {
    headersDone_ = true;
    response_.url = url_;
    // Must be set before deliversBody() is asked, or a redirect's head would reach onResponse_.
    redirecting_ = hop_ && isRedirect(response_.status) && !response_.header("Location").empty();
    if (deliversBody() && onResponse_) {
      if (auto s = onResponse_(response_); !s) {
        error_ = s.error();
        return 0;
      }
    }
  }
  return 1;
}

std::size_t BlockingCall::body(std::string_view piece) {
  // A redirect's body is read and dropped; claiming it as consumed lets the hop end normally.
  if (!deliversBody()) return piece.size();
  auto more = onData_ ? onData_(piece) : Result<bool>(true);
  if (!more) {
    error_ = more.error();
    return 0;
  }
  // Returning 0 makes libcurl report a write error, which run() turns into success because
  // stopped_ is set.
  if (!*more) {
    stopped_ = true;
    return 0;
  }
  return piece.size();
}

void BlockingCall::configure(CURL* h, HeaderList& headers) {
  applyRequest(h, req_, url_, headers);
  libcurl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError_);
  libcurl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &BlockingCall::onHeaderLine);
  libcurl().curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BlockingCall::onBody);
  libcurl().curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  libcurl().curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
}

CURLcode BlockingCall::perform(CURLM* m, CURL* h, std::optional<Error>& ended) {
  libcurl().curl_multi_add_handle(m, h);
  // curl_multi_wakeup may be called from another thread, so a cancellation ends the poll below at
  // once instead of after its timeout.
  auto wake = ctx_.onCancel([m] { libcurl().curl_multi_wakeup(m); });
  const auto started = Clock::now();
  int running = 1;
  while (running > 0) {
    if (libcurl().curl_multi_perform(m, &running) != CURLM_OK) break;
    // Tested before the context, so a transfer that has just finished is not reported as cancelled
    // or late.
    if (running == 0) break;
    if (auto s = ctx_.check(); !s) {
      ended = s.error();
      break;
    }
    // Counted from the start of the transfer, connecting included. Interim 1xx heads do not
    // satisfy it.
    if (req_.headerTimeout && !headersDone_ && Clock::now() - started > *req_.headerTimeout) {
      ended = Error("timeout awaiting response headers");
      break;
    }
    auto wait = std::chrono::milliseconds(200);
    if (auto left = ctx_.remaining()) {
      // Rounded up so that 0.4 ms left waits 1 ms; rounding down to 0 would spin until the
      // deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    libcurl().curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Stays CURLE_OK when the loop was left early, so run() must look at ended before the result.
  CURLcode result = CURLE_OK;
  int left = 0;
  // Messages are read before the handle is removed, as they do not outlive its removal.
  while (CURLMsg* msg = libcurl().curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  libcurl().curl_multi_remove_handle(m, h);
  return result;
}

Result<HttpResponse> BlockingCall::run() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(libcurl().curl_easy_init(), libcurl().curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(libcurl().curl_multi_init(),
                                                              libcurl().curl_multi_cleanup);
  if (!easy || !multi) return fail(Error("cannot start an HTTP client"));
  HeaderList headers(nullptr, libcurl().curl_slist_free_all);
  configure(easy.get(), headers);
  std::optional<Error> ended;
  CURLcode result = perform(multi.get(), easy.get(), ended);

  // Handler errors come first: the transfer then also ends with a libcurl write error, which would
  // hide the real cause.
  if (error_) return fail(*error_);
  // A cancellation reads "context canceled" whichever layer notices it first; only a deadline
  // (a time limit of this request) is named after the request.
  if (ended && isCanceled(*ended)) return fail(*ended);
  if (ended) return fail(transportError(req_, url_, *ended));
  if (stopped_) return response_;
  if (result != CURLE_OK) {
    std::string reason = curlError_[0] ? curlError_ : libcurl().curl_easy_strerror(result);
    // The transfer may fail just as the context ends, without perform noticing; the context's
    // error is then the one to report.
    if (auto s = ctx_.check(); !s)
      return fail(isCanceled(s.error()) ? s.error() : transportError(req_, url_, s.error()));
    return fail(transportError(req_, url_, Error(reason)));
  }
  return response_;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  std::string want = toLower(name);
  for (const auto& [k, v] : headers) {
    // An absent header and an empty one look the same to callers, so a redirect with an empty
    // Location is not followed.
    if (toLower(k) == want) return v;
  }
  return {};
}

std::string urlOrigin(std::string_view url) {
  // May be called before any request has loaded libcurl, so it loads the library itself.
  if (!loadCurl()) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(libcurl().curl_url(), libcurl().curl_url_cleanup);
  if (!u || libcurl().curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (libcurl().curl_url_get(u.get(), which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
    libcurl().curl_free(value);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

Result<HttpResponse> httpFetch(const Context& ctx, const HttpRequest& req, const ResponseFn& onResponse,
                               const DataFn& onData) {
  if (const auto& loaded = loadCurl(); !loaded) return fail(loaded.error());
  std::string url = req.url;
  for (int hop = 0;; ++hop) {
    bool mayRedirect = req.maxRedirects >= 0;
    BlockingCall call(ctx, req, url, mayRedirect, onResponse, onData);
    auto response = call.run();
    if (!response) return response;
    std::string location = response->header("Location");
    if (!mayRedirect || !isRedirect(response->status) || location.empty()) {
      // With redirects disallowed, a redirect status fails the request even without a Location.
      if (!mayRedirect && isRedirect(response->status)) {
        return fail(transportError(req, url, errorf("redirect refused (HTTP %d)", response->status)));
      }
      return response;
    }
    // hop counts the redirects already followed. With maxRedirects 2, hops 0 and 1 may redirect
    // and a redirect at hop 2 fails; with 0 the first one does.
    if (hop >= req.maxRedirects) return fail(transportError(req, url, Error(req.redirectLimitMessage)));
    auto target = resolveLocation(url, location);
    if (!target) return fail(transportError(req, url, target.error()));
    // Sees the resolved absolute URL before anything is sent to it. The starting req.url does not
    // pass through here.
    if (req.checkURL) {
      if (auto s = req.checkURL(*target); !s) return fail(transportError(req, url, s.error()));
    }
    url = *target;
  }
}

Result<std::pair<HttpResponse, std::string>> httpRead(const Context& ctx, const HttpRequest& req, std::size_t maxBody) {
  std::string body;
  auto response = httpFetch(ctx, req, nullptr, [&](std::string_view piece) -> Result<bool> {
    // Cannot underflow, since body never exceeds maxBody. With maxBody 10 and 8 bytes held, a
    // piece of 5 adds 2, and the false returned then ends the transfer as a success. A body cut
    // short looks the same as one of exactly maxBody bytes.
    std::size_t room = maxBody - body.size();
    body.append(piece.substr(0, room));
    return body.size() < maxBody;
  });
  if (!response) return fail(response.error());
  return std::make_pair(std::move(*response), std::move(body));
}

}  // namespace tarvinel::platform
