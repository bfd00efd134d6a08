#include "platform/http.h"

// Calls go through the table below, so curl.h's type-checking macros stay out of the way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <unistd.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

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

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

#define CURL_FUNCTIONS(X)                                                                           \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_strerror) \
  X(curl_easy_pause) X(curl_easy_reset)                                                               \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle)      \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)              \
  X(curl_multi_setopt) X(curl_multi_socket_action)                                                    \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_set)         \
  X(curl_url_get) X(curl_free)

struct CurlApi {
  CURL_FUNCTIONS(TARVINEL_API_POINTER)
};

// libcurl, opened and initialised once, by the first request.
const Result<CurlApi>& loadCurl() {
  static const Result<CurlApi> loaded = []() -> Result<CurlApi> {
    CurlApi api;
#ifdef TARVINEL_CURL_LIBRARY
    auto opened = SharedLibrary::open("libcurl", TARVINEL_CURL_LIBRARY);
    if (!opened) return fail(opened.error());
    const SharedLibrary& library = *opened;
    CURL_FUNCTIONS(TARVINEL_API_FROM_LIBRARY)
#else
    CURL_FUNCTIONS(TARVINEL_API_LINKED)
#endif
    api.curl_global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  return loaded;
}

// The table, once loadCurl() has succeeded.
const CurlApi& libcurl() { return *loadCurl(); }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string methodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string word = toLower(method);
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

Error transportError(const HttpRequest& req, const std::string& url, const Error& cause) {
  return wrap(strprintf("%s %q", methodWord(req.method), url), cause);
}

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
  std::string result(out);
  libcurl().curl_free(out);
  return result;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's own options on the handle (its URL, method, body, socket, time limits and
// headers); the headers list must outlive the transfer.
void applyRequest(CURL* h, const HttpRequest& req, const std::string& url, HeaderList& headers) {
  libcurl().curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  libcurl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  libcurl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  libcurl().curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  libcurl().curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvinel");
  // Every body byte reaches the caller as sent; no transfer decoding is asked for.
  libcurl().curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (req.method != "GET") libcurl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!req.body.empty() || req.method == "POST") {
    libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!req.unixSocket.empty()) libcurl().curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (req.connectTimeout) {
    libcurl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*req.connectTimeout).count()));
  }
  if (req.timeout) {
    libcurl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*req.timeout).count()));
  }
  for (const auto& [name, value] : req.headers) {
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
    response.headers.clear();
    auto space = text.find(' ');
    response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(space + 1, 3)).c_str());
    return false;
  }
  if (text.empty()) return !(response.status >= 100 && response.status < 200);
  auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    response.headers.emplace_back(std::string(trimSpace(text.substr(0, colon))),
                                  std::string(trimSpace(text.substr(colon + 1))));
  }
  return false;
}

// One request/response exchange, without following redirects.
class Exchange {
 public:
  Exchange(const Context& ctx, const HttpRequest& req, std::string url, bool redirectHop,
           const ResponseFn& onResponse, const DataFn& onData)
      : ctx_(ctx), req_(req), url_(std::move(url)), hop_(redirectHop), onResponse_(onResponse), onData_(onData) {}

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
  // Whether the final status and headers are in, and this exchange is not merely a redirect.
  bool deliversBody() const { return headersDone_ && !redirecting_; }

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
  std::optional<Error> error_;
  char curlError_[CURL_ERROR_SIZE] = {};
};

std::size_t Exchange::onHeaderLine(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<Exchange*>(self)->headerLine(std::string_view(data, size * n)) == 0 ? 0 : size * n;
}

std::size_t Exchange::onBody(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<Exchange*>(self)->body(std::string_view(data, size * n));
}

std::size_t Exchange::headerLine(std::string_view line) {
  if (readHeadLine(response_, line)) {
    headersDone_ = true;
    response_.url = url_;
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

std::size_t Exchange::body(std::string_view piece) {
  if (!deliversBody()) return piece.size();
  auto more = onData_ ? onData_(piece) : Result<bool>(true);
  if (!more) {
    error_ = more.error();
    return 0;
  }
  if (!*more) {
    stopped_ = true;
    return 0;
  }
  return piece.size();
}

void Exchange::configure(CURL* h, HeaderList& headers) {
  applyRequest(h, req_, url_, headers);
  libcurl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError_);
  libcurl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeaderLine);
  libcurl().curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  libcurl().curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  libcurl().curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
}

CURLcode Exchange::perform(CURLM* m, CURL* h, std::optional<Error>& ended) {
  libcurl().curl_multi_add_handle(m, h);
  auto wake = ctx_.onCancel([m] { libcurl().curl_multi_wakeup(m); });
  const auto started = Clock::now();
  int running = 1;
  while (running > 0) {
    if (libcurl().curl_multi_perform(m, &running) != CURLM_OK) break;
    if (running == 0) break;
    if (auto s = ctx_.check(); !s) {
      ended = s.error();
      break;
    }
    if (req_.headerTimeout && !headersDone_ && Clock::now() - started > *req_.headerTimeout) {
      ended = Error("timeout awaiting response headers");
      break;
    }
    auto wait = std::chrono::milliseconds(200);
    if (auto left = ctx_.remaining()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    libcurl().curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = libcurl().curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  libcurl().curl_multi_remove_handle(m, h);
  return result;
}

Result<HttpResponse> Exchange::run() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(libcurl().curl_easy_init(), libcurl().curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(libcurl().curl_multi_init(), libcurl().curl_multi_cleanup);
  if (!easy || !multi) return fail(Error("cannot start an HTTP client"));
  HeaderList headers(nullptr, libcurl().curl_slist_free_all);
  configure(easy.get(), headers);
  std::optional<Error> ended;
  CURLcode result = perform(multi.get(), easy.get(), ended);

  if (error_) return fail(*error_);
  // A cancellation reads "context canceled" whichever layer notices it first; only a deadline
  // (a time limit of this request) is named after the request.
  if (ended && isCanceled(*ended)) return fail(*ended);
  if (ended) return fail(transportError(req_, url_, *ended));
  if (stopped_) return response_;
  if (result != CURLE_OK) {
    std::string reason = curlError_[0] ? curlError_ : libcurl().curl_easy_strerror(result);
    if (auto s = ctx_.check(); !s) return fail(isCanceled(s.error()) ? s.error() : transportError(req_, url_, s.error()));
    return fail(transportError(req_, url_, Error(reason)));
  }
  return response_;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  std::string want = toLower(name);
  for (const auto& [k, v] : headers) {
    if (toLower(k) == want) return v;
  }
  return {};
}

std::string urlOrigin(std::string_view url) {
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
    Exchange exchange(ctx, req, url, mayRedirect, onResponse, onData);
    auto response = exchange.run();
    if (!response) return response;
    std::string location = response->header("Location");
    if (!mayRedirect || !isRedirect(response->status) || location.empty()) {
      if (!mayRedirect && isRedirect(response->status)) {
        return fail(transportError(req, url, errorf("redirect refused (HTTP %d)", response->status)));
      }
      return response;
    }
    if (hop >= req.maxRedirects) return fail(transportError(req, url, Error(req.redirectLimitMessage)));
    auto target = resolveLocation(url, location);
    if (!target) return fail(transportError(req, url, target.error()));
    if (req.checkURL) {
      if (auto s = req.checkURL(*target); !s) return fail(transportError(req, url, s.error()));
    }
    url = *target;
  }
}

Result<std::pair<HttpResponse, std::string>> httpRead(const Context& ctx, const HttpRequest& req,
                                                      std::size_t maxBody) {
  std::string body;
  auto response = httpFetch(ctx, req, nullptr, [&](std::string_view piece) -> Result<bool> {
    std::size_t room = maxBody - body.size();
    body.append(piece.substr(0, room));
    return body.size() < maxBody;
  });
  if (!response) return fail(response.error());
  return std::make_pair(std::move(*response), std::move(body));
}

}  // namespace tarvinel::platform

namespace tarvinel::platform {

// Every transfer of a mux runs on its loop's thread: the handlers, every libcurl call on a handle,
// and the waits on the sockets libcurl names, so that a piece arriving on one of many streams costs
// that transfer's work alone. Other threads only post to the loop.
struct HttpMux::Impl {
  static constexpr std::size_t kSpareHandles = 64;
  struct Transfer {
    std::uint64_t id = 0;
    HttpRequest req;
    Handlers handlers;
    // Their deleters are set from the loaded table when the transfer starts.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, nullptr};
    HeaderList headers{nullptr, nullptr};
    HttpResponse response;
    bool headDone = false;
    bool paused = false;
    char error[CURL_ERROR_SIZE] = {};
  };
  // A socket libcurl asked to be told about: what it waits for, and which waits are pending.
  struct Watched {
    explicit Watched(asio::io_context& io, curl_socket_t s) : descriptor(io.get_executor(), s) {}
    asio::posix::basic_stream_descriptor<asio::io_context::executor_type> descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  asio::io_context* io = nullptr;
  // A loop of its own, when none was given.
  std::unique_ptr<asio::io_context> own;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> nextId{0};
  // The loop's own.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> running;
  std::map<curl_socket_t, std::shared_ptr<Watched>> sockets;
  // Handles of ended transfers, reset, for the next ones: a new one costs allocations and its
  // receive buffer each time.
  std::vector<CURL*> spare;
  std::optional<asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>> timer;
  std::optional<Clock::time_point> due;      // when libcurl wants to be called
  std::optional<Clock::time_point> timerAt;  // when the timer fires
  bool acting = false;                       // in a call into libcurl: its timer is set after
  bool closing = false;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (readHeadLine(t->response, std::string_view(data, size * n)) && !t->headDone) {
      t->headDone = true;
      t->response.url = t->req.url;
      if (t->handlers.head) t->handlers.head(t->response);
    }
    return size * n;
  }
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->handlers.data && !t->handlers.data(std::string_view(data, size * n))) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return size * n;
  }
  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* m = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
      m->forget(s);
      return 0;
    }
    auto& w = m->sockets[s];
    if (!w) w = std::make_shared<Watched>(*m->io, s);
    w->what = what;
    m->arm(s, w);
    return 0;
  }
  // libcurl moves its timeout often; the loop's timer is moved only to an earlier time, and on
  // firing early it waits on for the time libcurl wants then.
  static int onTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<Impl*>(self);
    if (m->closing) return 0;
    if (ms < 0) {
      m->due.reset();
      return 0;
    }
    m->due = Clock::now() + std::chrono::milliseconds(ms);
    if (!m->acting) m->setTimer();
    return 0;
  }
  void setTimer() {
    if (due && (!timerAt || *due < *timerAt)) armTimer(*due);
  }
  void armTimer(Clock::time_point at) {
    timerAt = at;
    timer->expires_at(at);
    timer->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // moved, or closing
      timerAt.reset();
      if (!due) return;
      if (Clock::now() < *due) return armTimer(*due);
      due.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // The socket stays libcurl's: it is only let go of, never closed here.
  void forget(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    boost::system::error_code ignored;
    it->second->what = 0;
    it->second->descriptor.cancel(ignored);
    it->second->descriptor.release();
    sockets.erase(it);
  }
  // Waits for what libcurl wants of the socket, once each way at a time.
  void arm(curl_socket_t s, const std::shared_ptr<Watched>& w) {
    auto wait = [this, s, weak = std::weak_ptr<Watched>(w)](bool reading) {
      return [this, s, weak, reading](const boost::system::error_code& ec) {
        auto w = weak.lock();
        if (!w) return;
        (reading ? w->reading : w->writing) = false;
        if (ec) return;
        act(s, reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (auto it = sockets.find(s); it != sockets.end() && it->second == w) arm(s, w);
      };
    };
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, wait(true));
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, wait(false));
    }
  }
  // One turn of libcurl's. When it wants to be called again at once (as after a new transfer),
  // it is, a few times, rather than through the timer and another pass of the loop.
  void act(curl_socket_t s, int events) {
    int active = 0;
    acting = true;
    libcurl().curl_multi_socket_action(multi, s, events, &active);
    for (int again = 0; again < 4 && due && *due <= Clock::now(); ++again) {
      due.reset();
      libcurl().curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
    }
    acting = false;
    setTimer();
    reap();
  }
  void finish(std::uint64_t id, std::optional<Error> error) {
    auto it = running.find(id);
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    libcurl().curl_multi_remove_handle(multi, t->easy.get());
    if (spare.size() < kSpareHandles && !closing) {
      libcurl().curl_easy_reset(t->easy.get());
      spare.push_back(t->easy.release());
    }
    if (t->handlers.done) t->handlers.done(std::move(error));
  }
  void add(std::unique_ptr<Transfer> transfer) {
    Transfer* t = transfer.get();
    t->easy.get_deleter() = libcurl().curl_easy_cleanup;
    t->headers.get_deleter() = libcurl().curl_slist_free_all;
    if (!spare.empty()) {
      t->easy.reset(spare.back());
      spare.pop_back();
    } else {
      t->easy.reset(libcurl().curl_easy_init());
    }
    if (!t->easy) {
      if (t->handlers.done) t->handlers.done(Error("cannot start an HTTP client"));
      return;
    }
    CURL* h = t->easy.get();
    applyRequest(h, t->req, t->req.url, t->headers);
    libcurl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
    libcurl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    libcurl().curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
    libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    libcurl().curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    running.emplace(t->id, std::move(transfer));
    // libcurl asks to be called at once; the request goes out now rather than a turn later.
    acting = true;
    libcurl().curl_multi_add_handle(multi, h);
    due.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  void resume(std::uint64_t id) {
    auto it = running.find(id);
    if (it == running.end() || !it->second->paused) return;
    it->second->paused = false;
    acting = true;
    libcurl().curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
    acting = false;
    setTimer();
    reap();
  }
  // Ends the transfers libcurl has finished.
  void reap() {
    int left = 0;
    while (CURLMsg* msg = libcurl().curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto found = std::find_if(running.begin(), running.end(),
                                [&](const auto& r) { return r.second->easy.get() == msg->easy_handle; });
      if (found == running.end()) continue;
      Transfer& t = *found->second;
      std::optional<Error> error;
      if (msg->data.result != CURLE_OK) {
        std::string reason = t.error[0] ? t.error : libcurl().curl_easy_strerror(msg->data.result);
        error = transportError(t.req, t.req.url, Error(reason));
      }
      finish(t.id, std::move(error));
    }
  }
  void cancelAll() {
    while (!running.empty()) finish(running.begin()->first, Error::canceled());
  }
  // On the loop's thread, or once it runs no more: ends what still runs and lets go of the sockets.
  void close() {
    closing = true;
    cancelAll();
    while (!sockets.empty()) forget(sockets.begin()->first);
    for (CURL* h : spare) libcurl().curl_easy_cleanup(h);
    spare.clear();
    timer.reset();
  }
};

HttpMux::HttpMux(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpMux>> HttpMux::start(asio::io_context& io) {
  if (const auto& loaded = loadCurl(); !loaded) return fail(loaded.error());
  auto impl = std::make_unique<Impl>();
  impl->io = &io;
  impl->timer.emplace(io.get_executor());
  impl->multi = libcurl().curl_multi_init();
  if (impl->multi == nullptr) return fail(Error("cannot start an HTTP client"));
  Impl* raw = impl.get();
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_SOCKETDATA, raw);
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_TIMERDATA, raw);
  return std::unique_ptr<HttpMux>(new HttpMux(std::move(impl)));
}

Result<std::unique_ptr<HttpMux>> HttpMux::start() {
  auto own = std::make_unique<asio::io_context>(1);
  auto mux = start(*own);
  if (!mux) return mux;
  Impl& impl = *(*mux)->impl_;
  impl.own = std::move(own);
  impl.work.emplace(impl.own->get_executor());
  impl.thread = std::thread([&impl] { impl.own->run(); });
  return mux;
}

HttpMux::~HttpMux() {
  if (impl_->own) {
    asio::post(*impl_->io, [impl = impl_.get()] {
      impl->close();
      impl->work.reset();
    });
    impl_->thread.join();
  } else {
    impl_->close();  // the loop is stopped: its owner runs it no more
  }
  libcurl().curl_multi_cleanup(impl_->multi);
}

std::uint64_t HttpMux::add(HttpRequest req, Handlers handlers) {
  auto t = std::make_shared<Impl::Transfer>();
  t->id = ++impl_->nextId;
  t->req = std::move(req);
  t->handlers = std::move(handlers);
  std::uint64_t id = t->id;
  asio::post(*impl_->io, [impl = impl_.get(), t] {
    if (!impl->closing) impl->add(std::make_unique<Impl::Transfer>(std::move(*t)));
  });
  return id;
}

void HttpMux::resume(std::uint64_t id) {
  asio::post(*impl_->io, [impl = impl_.get(), id] { impl->resume(id); });
}

void HttpMux::cancel(std::uint64_t id) {
  asio::post(*impl_->io, [impl = impl_.get(), id] { impl->finish(id, Error::canceled()); });
}

void HttpMux::cancelAll() {
  asio::post(*impl_->io, [impl = impl_.get()] { impl->cancelAll(); });
}

}  // namespace tarvinel::platform
