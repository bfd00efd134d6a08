#include "server/gateway.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/static_vector.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "home/config.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/user.h"
#include "server/metrics.h"
#include "server/registry_watch.h"
#include "server/request_reader.h"
#include "server/routed_fields.h"
#include "server/upstream.h"

namespace tarvinel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
// Bound to the gateway's own loop, not to any executor: smaller objects and direct dispatch.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
// What one write to a client holds at most: the head, a chunk's size, its body, its end, the
// last chunk.
using Buffers = boost::container::static_vector<asio::const_buffer, 5>;

// What one stream holds between the engine and a slow client before the engine's side waits.
constexpr std::size_t kStreamBuffer = std::size_t(256) << 10;
// What a client may send ahead while its request is answered (its next requests, pipelined)
// before the connection stops reading until the answer is written.
constexpr std::size_t kMaxEarly = std::size_t(32) << 10;
// How long a refused request's remaining body is read and dropped, so that the client sees the
// answer and not a reset connection.
constexpr auto kLinger = std::chrono::seconds(5);
// The longest model name an answer repeats, in bytes.
constexpr std::size_t kMaxEchoedName = 256;

// Compares without stopping at the first difference, so that the time taken says nothing about
// how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<std::size_t>(b.size(), 1)]);
  return diff == 0 && !b.empty();
}

struct Connection;

}  // namespace

std::string openAIError(const std::string& message, const std::string& type, const std::string& code) {
  Json error{{"message", message}, {"type", type}, {"code", code.empty() ? Json(nullptr) : Json(code)}};
  return encodeJSON(Json{{"error", error}}, false);
}

// The gateway runs on one thread of its own: the listener, every client connection and every
// request to an engine (Upstream, on the same loop). The engine pool answers from its
// own threads, whose answers are posted to the loop; a free slot is answered at once.
struct Gateway::Impl {
  Context ctx;
  App app;
  GatewayOptions options;
  std::string apiKey;
  asio::io_context io{1};
  std::optional<Acceptor> acceptor;
  std::unique_ptr<Upstream> upstream;
  std::unique_ptr<EnginePool> pool;
  // The registry as the loop serves it: replaced whole when the watch publishes a new one.
  std::unique_ptr<RegistryWatch> registry;
  SharedRegistry library;
  Metrics metrics;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // The loop's own. Every open connection, from its accept to its close: the table owns it.
  std::map<Connection*, std::shared_ptr<Connection>> connections;
  std::size_t maxConnections = 4096;
  bool accepting = false;
  bool stopping = false;
  // Requests waiting for a slot or an engine's answer, or streaming one: the stop waits for them.
  std::atomic<int> busy{0};
  // server.log: what the gateway did with its engines, one line each.
  std::mutex logMu;
  std::optional<platform::File> log;

  void note(const std::string& line) {
    std::lock_guard lock(logMu);
    if (log) (void)log->write(formatTimeRFC3339(std::chrono::system_clock::now()) + " " + line + "\n");
  }

  Impl(const Context& c, App a, GatewayOptions o, std::string key)
      : ctx(c.child()), app(std::move(a)), options(std::move(o)), apiKey(std::move(key)) {
#ifdef TARVINEL_TEST_HOOKS
    throwOnRequest = platform::getEnv("TARVINEL_TEST_THROW_ON_REQUEST");
    throwMidStream = platform::getEnv("TARVINEL_TEST_THROW_MID_STREAM");
#endif
  }
  // Test builds only: requests to these paths throw while handled, or once their stream's head
  // has gone, so that the tests can see what a failing handler leaves.
  std::string throwOnRequest, throwMidStream;

  std::string modelList() const {
    Json data = Json::array();
    for (const auto& [name, listed] : *library->models) {
      data.push_back(Json{{"id", name}, {"object", "model"}, {"created", listed.created}, {"owned_by", "tarvinel"}});
    }
    return encodeJSON(Json{{"object", "list"}, {"data", data}}, false);
  }
  std::string metricsText() {
    Metrics::Gauges gauges;
    for (const auto& l : pool->loaded()) {
      gauges.inFlightAndQueued[l.name] = {l.inFlight, l.queued};
      ++gauges.loaded;
    }
    gauges.connections = static_cast<int>(connections.size());
    return metrics.render(gauges);
  }
  std::optional<Timer> sweepTimer;
  // Connections given pieces of an engine's answer in this turn of the engine side: each sends
  // what it got in one write once the turn is over.
  std::vector<std::shared_ptr<Connection>> toFlush;
  // Storage for the next turn's list, left by the last flush.
  std::vector<std::shared_ptr<Connection>> spare;
  void flush();
  void accept();
  // The connection to close so that a new one may come in at the cap: the one idle longest
  // between requests, else the oldest request still coming; never one that lingers after a
  // refusal or has a request in flight.
  Connection* roomToMake() const;
  // Connections whose clients took too long are closed: idle ones silently, a request still
  // coming with a 408. As often as the shorter timeout needs, once a second at most.
  void sweep();
  Clock::duration sweepEvery() const;
  PoolEvents poolEvents();
  void run();
};

namespace {

// One request that waits for a slot or streams an engine's answer. The connection, the pool's
// answer and the engine's transfer share it; it is touched on the loop only.
struct Exchange {
  Gateway::Impl* gw = nullptr;
  std::weak_ptr<Connection> connection;
  std::string path, accept, body, model;
  Clock::time_point began = Clock::now();
  std::optional<std::optional<Clock::duration>> keepAlive;  // as the request asked
  std::uint64_t ticket = 0;
  bool lookingUp = false;  // for a fresh look at the registry
  bool waiting = false;  // for the pool's answer
  int port = 0;          // the slot, while held
  std::uint64_t upstream = 0;
  bool running = false;  // the engine's request
  bool paused = false;   // the engine's side waits for the client
  int status = 0;        // the engine's
  std::optional<Clock::duration> firstByte;
  UsageScanner usage;
  bool counted = false;  // in the gateway's busy

  void hold() {
    if (!counted) ++gw->busy;
    counted = true;
  }
  void letGo() {
    if (counted) --gw->busy;
    counted = false;
  }
  void releaseSlot() {
    if (port == 0) return;
    gw->pool->release(model, port);
    port = 0;
  }
  // The client is gone: the queue place, the engine's request or the slot goes back. One that
  // left while it waited counts as the engine's request does when its client leaves.
  void abandon() {
    lookingUp = false;
    if (waiting) {
      gw->pool->cancel(ticket);
      gw->metrics.request(model, 499, Clock::now() - began, std::nullopt);
    }
    waiting = false;
    if (running) {
      gw->upstream->cancel(upstream);  // its end gives the slot back
    } else {
      releaseSlot();
      letGo();
    }
  }
};

using SharedExchange = std::shared_ptr<Exchange>;

// An engine's answer on its way to the client.
struct Stream {
  std::string head;  // serialized, until sent
  bool headSent = false;
  std::string pending, sending;
  std::string chunkSize;  // of what is being sent, framed
  bool upstreamDone = false;
  bool upstreamFailed = false;
  bool lastSent = false;
  bool flushQueued = false;
};

// A client's connection. An idle one holds little: the request's reader and an engine's stream
// exist only while a request is read or answered.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Gateway::Impl& g, Socket s) : gw(g), socket(std::move(s)) {}

  Gateway::Impl& gw;
  Socket socket;
  // What the client sent that is not handled yet: the rest of a request, or the next ones.
  beast::flat_buffer buffer;
  std::unique_ptr<RequestReader> reader;  // while a request is read
  // What the connection waits for from its client, since when: the sweep's timeouts and the
  // choice of whom to close at the cap go by it.
  enum class Wait {
    Nothing,      // a request is being handled or answered by an engine
    Request,      // the next request, nothing of it sent yet: the idle timeout
    RestOfRequest,  // a request begun: the head timeout, then a 408
    AnswerTaken,  // the client to take what is written: the idle timeout
  };
  Wait wait = Wait::Nothing;
  Clock::time_point since;
  bool closed = false;
  bool readWait = false;   // a wait for the socket to be readable is pending
  bool writing = false;
  bool lingering = false;  // the answer refused the request: the connection ends after
  // The request being answered.
  std::string method, path;
  unsigned version = 11;
  bool keepAlive = true;
  SharedExchange exchange;
  std::unique_ptr<Stream> stream;

  void start() { waitForRequest(); }
  // Every end of a connection comes here: the socket closes, the request it had ends and the
  // gateway's table lets it go.
  void close();
  void waitFor(Wait w) {
    if (w != wait) since = Clock::now();
    wait = w;
  }
  // When the client's time is up, if it can be; what happens then is timeOut's.
  std::optional<Clock::time_point> deadline() const;
  void timeOut();
  // Closes it at once for a newcomer at the cap: a request still coming gets its 408 as far as
  // the socket takes it now.
  void evict();
  // Runs one step of the connection's work. An exception ends this connection alone (a 500
  // when no answer has begun, a cut one otherwise) and says so in the log; false then.
  template <class F>
  bool guard(F&& step);
  void failed(std::string_view what);
  void waitForRequest();
  void awaitReadable();
  void onReadable();
  void readRequest();
  void readMore();
  bool takeBuffered();
  bool onHead();
  void readEarly();
  bool needsKey() const;
  void handle();
  void route();
  void take(const SharedExchange& ex);
  void lookUp(std::string name, void (Connection::*then)());
  void listModels();
  void listModelsNow();
  void toEngine();
  void unknownModel(const std::string& model);
  void onSlot(Result<int> port);
  void startUpstream();
  void respond(unsigned status, const std::string& body, const char* type = "application/json", bool retry = false);
  void respondError(unsigned status, const std::string& message, const std::string& type,
                    const std::string& code = "", bool retry = false);
  void refuse(const Refusal& r, const std::string& type = "invalid_request_error");
  void linger();
  void drop(std::shared_ptr<std::array<char, 16384>> sink);
  void written(ErrorCode ec, bool again);
  void upstreamHead(int status, const std::string& type);
  bool upstreamData(std::string_view piece);
  void upstreamEnd(std::optional<Error> error);
  void queueFlush();
  void pump();
  void sent(ErrorCode ec);
  void endStream();
};

template <class F>
bool Connection::guard(F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("an unknown exception");
  }
  return false;
}

void Connection::failed(std::string_view what) {
  gw.note("a client's connection failed and was closed: " + escapeControls(what));
  if (closed) return;
  const bool begun = writing || (stream && stream->headSent);
  if (exchange) exchange->abandon();
  exchange.reset();
  stream.reset();
  reader.reset();
  if (begun) return close();
  keepAlive = false;
  try {
    respondError(500, "The gateway failed while handling this request.", "server_error", "internal_error");
  } catch (...) {
    close();
  }
}

void Connection::close() {
  if (closed) return;
  auto self = shared_from_this();  // the table's reference goes below
  closed = true;
  ErrorCode ignored;
  socket.close(ignored);
  if (exchange) exchange->abandon();
  exchange.reset();
  gw.connections.erase(this);
  if (!gw.accepting && !gw.stopping) gw.accept();
}

std::optional<Clock::time_point> Connection::deadline() const {
  if (lingering) return since + kLinger;
  switch (wait) {
    case Wait::Request:
    case Wait::AnswerTaken:
      return since + gw.options.IdleTimeout;
    case Wait::RestOfRequest:
      return since + gw.options.HeadTimeout;
    case Wait::Nothing:
      break;
  }
  return std::nullopt;
}

void Connection::timeOut() {
  if (wait != Wait::RestOfRequest || lingering || writing) return close();
  refuse(Refusal{408, "The request did not come whole within " + formatDuration(gw.options.HeadTimeout) + ".",
                 "request_timeout"});
}

void Connection::evict() {
  if (wait == Wait::RestOfRequest) {
    std::string answer = openAIError("The gateway is at its connection limit.", "server_error", "request_timeout");
    std::string text = strprintf("HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: %d\r\n\r\n%s\n",
                                 answer.size() + 1, answer);
    ErrorCode ignored;
    socket.write_some(asio::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  close();
}

// An idle connection holds no buffer: the request is read once its first bytes are there.
void Connection::waitForRequest() {
  if (gw.stopping) return close();
  waitFor(Wait::Request);
  if (buffer.size() > 0) return readRequest();
  buffer.shrink_to_fit();
  awaitReadable();
}

void Connection::awaitReadable() {
  if (readWait || closed) return;
  readWait = true;
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
    self->readWait = false;
    if (self->closed) return;
    self->guard([&] {
      if (ec) return self->close();
      self->onReadable();
    });
  });
}

void Connection::onReadable() {
  if (lingering) return;  // drop() reads what comes
  if (reader) return readMore();
  if (exchange || writing) return readEarly();
  readRequest();
}

void Connection::readRequest() {
  reader = std::make_unique<RequestReader>();
  // Until its head is read, an answer (a refusal) goes as to a plain HTTP/1.1 request, not as
  // to the last one on this connection.
  method.clear();
  path.clear();
  version = 11;
  keepAlive = true;
  readMore();
}

// Reads what the socket holds (it does not block) and waits for more when that is not all. A
// large body that keeps coming is read a few pieces at a time, between other connections' turns.
void Connection::readMore() {
  for (int i = 0;; ++i) {
    if (!takeBuffered()) return;
    if (i == 16) break;
    ErrorCode ec;
    // As Beast reads: what the buffer has room for, 512 bytes at least and 64 KiB at most.
    const std::size_t room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 65536);
    const std::size_t n = socket.read_some(buffer.prepare(room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return close();  // the client left before its request was whole
    buffer.commit(n);
  }
  awaitReadable();
}

// As much of the request as the buffer holds: the head is judged once whole (the key, a client
// that waits for "100 Continue" before its body), the whole request answered. True when more is
// to be read now.
bool Connection::takeBuffered() {
  for (;;) {
    switch (reader->read(buffer)) {
      case RequestReader::Step::More:
        if (reader->started()) waitFor(Wait::RestOfRequest);
        return true;
      case RequestReader::Step::Refused: {
        const Refusal refusal = reader->refusal();
        refuse(refusal);
        return false;
      }
      case RequestReader::Step::Done:
        waitFor(Wait::Nothing);
        handle();
        return false;
      case RequestReader::Step::Head:
        if (!onHead()) return false;
        break;
    }
  }
}

bool authorized(Gateway::Impl& gw, const http::request<http::string_body>& req) {
  if (gw.apiKey.empty()) return true;
  auto header = req[http::field::authorization];
  std::string_view value(header.data(), header.size());
  if (!value.starts_with("Bearer ")) return false;
  return sameSecret(trimSpace(value.substr(7)), gw.apiKey);
}

// Every request but a health check and a browser's preflight must bear the key.
bool Connection::needsKey() const {
  if (path == "/health" && (method == "GET" || method == "HEAD")) return false;
  return !(method == "OPTIONS" && !gw.options.CORSOrigin.empty());
}

// The head is whole and its body not read yet: a request without the right key is refused now,
// before any of its body is kept. False when the request goes no further for now.
bool Connection::onHead() {
  const auto& req = reader->request();
  method = std::string(req.method_string());
  path = std::string(req.target().substr(0, req.target().find('?')));
  version = req.version();
  keepAlive = req.keep_alive();
  if (needsKey() && !authorized(gw, req)) {
    refuse(Refusal{401, "Incorrect API key provided.", "invalid_api_key"});
    return false;
  }
  if (reader->complete() || buffer.size() > 0 || !beast::iequals(req[http::field::expect], "100-continue")) return true;
  auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
  http::async_write(socket, *go, [self = shared_from_this(), go](ErrorCode ec, std::size_t) {
    self->guard([&] {
      if (ec) return self->close();
      self->readMore();
    });
  });
  return false;
}

// A request is being answered. What comes now is the client's next request, kept in the buffer
// so that the socket stays watched and a client that leaves ends its request at once; past
// kMaxEarly the connection reads nothing until its answer is written, and a client that left is
// noticed then.
void Connection::readEarly() {
  while (buffer.size() < kMaxEarly) {
    ErrorCode ec;
    const std::size_t n = socket.read_some(buffer.prepare(kMaxEarly - buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitReadable();
    if (ec) return close();
    buffer.commit(n);
  }
}

// The whole request is in: what can be answered at once, or the way to a model's engine.
void Connection::handle() {
  const std::string& m = method;
#ifdef TARVINEL_TEST_HOOKS
  if (!gw.throwOnRequest.empty() && path == gw.throwOnRequest) throw std::runtime_error("a handler failed, as the test asked");
#endif
  if (path == "/health" && (m == "GET" || m == "HEAD")) return respond(200, "{\"status\":\"ok\"}\n");
  if (m == "OPTIONS" && !gw.options.CORSOrigin.empty()) return respond(204, "", "");
  if (path == "/v1/models" && m == "GET") return listModels();
  if (path == "/metrics" && m == "GET") return respond(200, gw.metricsText(), kMetricsContentType);
  if (m == "POST" && path.starts_with("/v1/")) return route();
  respondError(404, "Unknown request URL: " + m + " " + path, "invalid_request_error", "unknown_url");
}

// Which model, then a slot on its engine. A model the loop's snapshot of the registry does not
// know (or has no estimate for) waits, off the loop, for one fresh look at the registry first,
// so that a model registered a moment ago is served at once.
void Connection::route() {
  auto& req = reader->request();
  auto fields = routedFields(req.body());
  if (!fields) {
    return respondError(400, "The request body is not a JSON object.", "invalid_request_error", "invalid_json");
  }
  const auto& model = fields->model;
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return respondError(400, "You must provide a model parameter.", "invalid_request_error", "missing_model");
  }
  auto ex = std::make_shared<Exchange>();
  ex->gw = &gw;
  ex->connection = weak_from_this();
  ex->model = model->get<std::string>();
  if (fields->keepAlive) {
    auto parsedKeep = parseKeepAlive(*fields->keepAlive);
    if (!parsedKeep) return respondError(400, parsedKeep.error().text(), "invalid_request_error", "invalid_keep_alive");
    ex->keepAlive = *parsedKeep;
  }
  take(ex);
  if (gw.library->find(ex->model) && gw.library->estimate(ex->model)) return toEngine();
  lookUp(ex->model, &Connection::toEngine);
}

// The exchange waits for the registry's watch to look again (and to estimate name, when it
// names a model), then goes on with then, on the loop. A client that leaves meanwhile ends it.
void Connection::lookUp(std::string name, void (Connection::*then)()) {
  SharedExchange ex = exchange;
  ex->lookingUp = true;
  gw.registry->refresh(std::move(name), [ex, then] {
    asio::post(ex->gw->io, [ex, then] {
      if (!ex->lookingUp) return;  // abandoned
      ex->lookingUp = false;
      auto c = ex->connection.lock();
      if (!c || c->closed || c->exchange != ex) return ex->letGo();
      c->guard([&] { ((*c).*then)(); });
    });
  });
  awaitReadable();
}

// The model list as the registry is now: a model just pulled is in it.
void Connection::listModels() {
  auto ex = std::make_shared<Exchange>();
  ex->gw = &gw;
  ex->connection = weak_from_this();
  take(ex);
  lookUp("", &Connection::listModelsNow);
}

void Connection::listModelsNow() { respond(200, gw.modelList() + "\n"); }

// A slot on the model's engine: at once when it has one free, else from the pool, which loads
// the model when it must.
void Connection::toEngine() {
  Exchange& ex = *exchange;
  const auto* listed = gw.library->find(ex.model);
  const auto estimate = gw.library->estimate(ex.model);
  if (!listed || !estimate) return unknownModel(ex.model);
  if (!ex.keepAlive) {
    if (int port = gw.pool->tryAcquire(ex.model)) {
      ex.port = port;
      startUpstream();
      return awaitReadable();
    }
  }
  SharedExchange shared = exchange;
  ex.waiting = true;
  ex.ticket = gw.pool->acquire(listed->model, *estimate, ex.keepAlive, [shared, &gw = gw](Result<int> port) {
    asio::dispatch(gw.io, [ex = shared, port = std::move(port)]() mutable {
      if (!ex->waiting) {
        if (port) ex->gw->pool->release(ex->model, *port);  // the request went before its slot came
        return;
      }
      ex->waiting = false;
      auto connection = ex->connection.lock();
      if (!connection || connection->exchange != ex) {
        if (port) ex->gw->pool->release(ex->model, *port);
        return ex->letGo();
      }
      connection->guard([&] { connection->onSlot(std::move(port)); });
    });
  });
  // From its first wait on, a client that leaves ends the request.
  awaitReadable();
}

// The request becomes the exchange's: the connection holds nothing of it any more.
void Connection::take(const SharedExchange& ex) {
  auto& req = reader->request();
  ex->path = path;
  ex->accept = std::string(req[http::field::accept]);
  ex->body = std::move(req.body());
  reader.reset();
  exchange = ex;
  ex->hold();
}

// At most kMaxEchoedName bytes of the name, cut where a character ends, then "…".
std::string echoedName(const std::string& name) {
  if (name.size() <= kMaxEchoedName) return name;
  std::size_t end = 0;
  for (std::size_t next; (next = end + runeLength(name, end)) <= kMaxEchoedName;) end = next;
  return name.substr(0, end) + "\u2026";
}

void Connection::unknownModel(const std::string& model) {
  respondError(404, "The model '" + echoedName(model) + "' does not exist.", "invalid_request_error", "model_not_found");
}

void Connection::onSlot(Result<int> port) {
  if (!port) {
    const Error& e = port.error();
    std::string code = errorCode(e);
    if (code == "model_not_registered") return unknownModel(exchange->model);  // it left the registry meanwhile
    gw.metrics.request(exchange->model, 503, Clock::now() - exchange->began, std::nullopt);
    if (code == "queue_full") return respondError(503, e.text(), "server_error", "queue_full", true);
    return respondError(503, e.text(), "server_error", code.empty() ? "load_failed" : code);
  }
  exchange->port = *port;
  if (gw.stopping) {
    exchange->releaseSlot();
    return respondError(503, "the gateway is stopping", "server_error", "stopping");
  }
  startUpstream();
}

void Connection::startUpstream() {
  Exchange& ex = *exchange;
  Upstream::Request req{ex.port, ex.path, std::move(ex.body), ex.accept};
  SharedExchange shared = exchange;
  auto self = [shared]() -> std::shared_ptr<Connection> {
    auto c = shared->connection.lock();
    return c && c->exchange == shared && !c->closed ? c : nullptr;
  };
  Upstream::Handlers handlers{
      [self, shared](int status, const std::string& type) {
        shared->status = status;
        shared->usage.contentType(type);
        if (auto c = self()) c->guard([&] { c->upstreamHead(status, type); });
      },
      [self, shared](std::string_view piece) {
        auto c = self();
        bool taken = true;
        if (c && !(c->guard([&] { taken = c->upstreamData(piece); }) && taken)) {
          return false;  // without a client the cancel is on its way
        }
        if (!shared->firstByte) shared->firstByte = Clock::now() - shared->began;
        shared->usage.feed(piece);
        return true;
      },
      [self, shared](std::optional<Error> error) {
        shared->running = false;
        auto c = self();
        Gateway::Impl& gw = *shared->gw;
        int status = shared->status != 0 ? shared->status : 502;
        if (error && !c) status = 499;  // the client left
        gw.metrics.request(shared->model, status, Clock::now() - shared->began, shared->firstByte);
        auto usage = error ? std::nullopt : shared->usage.finish();
        if (usage) gw.metrics.tokens(shared->model, usage->first, usage->second);
        shared->releaseSlot();
        if (c && c->guard([&] { c->upstreamEnd(std::move(error)); })) return;
        shared->letGo();
      }};
  ex.running = true;
  ex.upstream = gw.upstream->add(std::move(req), std::move(handlers));
}

// The engine's head is in. It goes out at the end of this turn of the engine side, with as much
// of the body as came with it.
void Connection::upstreamHead(int status, const std::string& type) {
  // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
  if (version < 11) keepAlive = false;
  stream = std::make_unique<Stream>();
  // A fixed form, written here: the engine's Content-Type came through its answer's parser, so
  // it holds no line break.
  std::string& head = stream->head;
  head.reserve(160);
  head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char digits[8];
  head.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  head.append(" ").append(reason.data(), reason.size()).append("\r\nContent-Type: ");
  head.append(type.empty() ? std::string_view("application/json") : std::string_view(type)).append("\r\n");
  if (type.starts_with("text/event-stream")) head.append("Cache-Control: no-cache\r\n");
  if (!gw.options.CORSOrigin.empty()) head.append("Access-Control-Allow-Origin: ").append(gw.options.CORSOrigin).append("\r\n");
  if (version >= 11) head.append(keepAlive ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  if (version < 11) head.append("\r\n");
  queueFlush();
}

void Connection::queueFlush() {
  if (stream->flushQueued) return;
  stream->flushQueued = true;
  gw.toFlush.push_back(shared_from_this());
}

// A piece of the engine's body: false when the client is this far behind, which pauses the
// engine's side until the client has taken some.
bool Connection::upstreamData(std::string_view piece) {
  if (!stream) return true;  // a body without a head: Upstream gives none
#ifdef TARVINEL_TEST_HOOKS
  if (stream->headSent && exchange->path == gw.throwMidStream) throw std::runtime_error("a stream failed, as the test asked");
#endif
  if (stream->pending.size() + stream->sending.size() >= kStreamBuffer) {
    exchange->paused = true;
    return false;
  }
  stream->pending.append(piece);
  queueFlush();
  return true;
}

void Connection::upstreamEnd(std::optional<Error> error) {
  if (stream) {
    stream->upstreamDone = true;
    stream->upstreamFailed = error.has_value();
    return pump();
  }
  if (gw.stopping) return respondError(503, "the gateway is stopping", "server_error", "stopping");
  std::string why = error ? error->text() : "no answer";
  respondError(502, "the engine for " + exchange->model + " did not answer: " + why, "server_error", "engine_error");
}

// Sends what the engine gave, one write at a time: the head until sent, the body that came
// since the last write, and its end once the engine finished it. When the engine failed, the
// connection ends instead, so that the client cannot take a cut stream for a whole one.
void Connection::pump() {
  if (writing || closed || !stream) return;
  Stream& st = *stream;
  const bool chunked = version >= 11;
  const bool body = !st.pending.empty();
  const bool last = st.upstreamDone && !st.upstreamFailed && chunked;
  if (!body && st.headSent && !last) {
    if (st.upstreamDone) close();  // failed, or HTTP/1.0's end
    return;
  }
  st.sending.swap(st.pending);
  Buffers out;
  if (!st.headSent) out.push_back(asio::buffer(st.head));
  if (body && chunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size, st.sending.size(), 16).ptr;
    st.chunkSize.assign(size, end).append("\r\n");
    out.push_back(asio::buffer(st.chunkSize));
  }
  if (body) out.push_back(asio::buffer(st.sending));
  if (body && chunked) out.push_back(asio::buffer("\r\n", 2));
  if (last) out.push_back(asio::buffer("0\r\n\r\n", 5));
  st.lastSent = last;
  writing = true;
  waitFor(Wait::AnswerTaken);
  // Written at once when the client's socket has room (it does not block); what it cannot take
  // goes when it can.
  ErrorCode ec;
  std::size_t n = socket.write_some(out, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == asio::buffer_size(out)) return sent(ec);
  beast::buffers_suffix<Buffers> rest(out);
  rest.consume(n);
  asio::async_write(socket, rest, [self = shared_from_this()](ErrorCode ec, std::size_t) {
    self->guard([&] { self->sent(ec); });
  });
}

void Connection::sent(ErrorCode ec) {
  writing = false;
  if (ec || closed) return close();
  waitFor(Wait::Nothing);
  Stream& st = *stream;
  st.headSent = true;
  st.head.clear();
  st.sending.clear();
  if (st.lastSent) return endStream();
  if (exchange && exchange->paused) {
    exchange->paused = false;
    gw.upstream->resume(exchange->upstream);
  }
  pump();
}

void Connection::endStream() {
  stream.reset();
  if (exchange) exchange->letGo();
  exchange.reset();
  if (closed || !keepAlive) return close();
  waitForRequest();
}

void Connection::respond(unsigned status, const std::string& body, const char* type, bool retry) {
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(version);
  res->result(status);
  if (*type) res->set(http::field::content_type, type);
  if (retry) res->set(http::field::retry_after, "1");
  if (!gw.options.CORSOrigin.empty()) {
    res->set(http::field::access_control_allow_origin, gw.options.CORSOrigin);
    if (status == 204) {
      res->set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      res->set(http::field::access_control_allow_headers, "Authorization, Content-Type");
    }
  }
  res->keep_alive(keepAlive);
  if (method == "HEAD") {
    res->content_length(body.size());
  } else if (status != 204) {
    res->body() = body;
    res->prepare_payload();
  }
  reader.reset();
  writing = true;
  waitFor(Wait::AnswerTaken);
  http::async_write(socket, *res, [self = shared_from_this(), res](ErrorCode ec, std::size_t) {
    self->writing = false;
    self->guard([&] { self->written(ec, res->keep_alive()); });
  });
}

void Connection::respondError(unsigned status, const std::string& message, const std::string& type,
                              const std::string& code, bool retry) {
  respond(status, openAIError(message, type, code) + "\n", "application/json", retry);
}

// A request refused before its body was read: the answer, then the connection ends.
void Connection::refuse(const Refusal& r, const std::string& type) {
  keepAlive = false;
  lingering = true;
  respondError(r.status, r.message, type, r.code);
}

void Connection::written(ErrorCode ec, bool again) {
  if (exchange) exchange->letGo();
  exchange.reset();
  if (ec) return close();
  if (lingering) return linger();
  if (!again) {
    ErrorCode ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  waitForRequest();
}

// What the client still sends is read and dropped for a while, so that its end of the
// connection sees the answer before the connection closes.
void Connection::linger() {
  ErrorCode ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  since = Clock::now();
  drop(std::make_shared<std::array<char, 16384>>());
}

void Connection::drop(std::shared_ptr<std::array<char, 16384>> sink) {
  socket.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink](ErrorCode ec, std::size_t) {
    if (ec || self->closed) return self->close();
    self->guard([&] { self->drop(sink); });
  });
}

}  // namespace

void Gateway::Impl::flush() {
  // The batch takes the spare storage and leaves its own behind: no allocation per turn, and
  // each flush walks a list of its own.
  auto batch = std::move(spare);
  batch.swap(toFlush);
  for (auto& c : batch) {
    if (!c->stream) continue;
    c->stream->flushQueued = false;
    c->guard([&] { c->pump(); });
  }
  batch.clear();
  spare = std::move(batch);
}

Clock::duration Gateway::Impl::sweepEvery() const {
  auto shorter = std::min(options.HeadTimeout, options.IdleTimeout) / 4;
  return std::clamp<Clock::duration>(shorter, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

void Gateway::Impl::sweep() {
  if (stopping) return;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> late;
  for (const auto& [_, c] : connections) {
    auto due = c->deadline();
    if (due && now >= *due) late.push_back(c);
  }
  for (auto& c : late) {
    if (!c->closed) c->guard([&] { c->timeOut(); });
  }
  sweepTimer->expires_after(sweepEvery());
  sweepTimer->async_wait([this](const ErrorCode& ec) {
    if (!ec) sweep();
  });
}

Connection* Gateway::Impl::roomToMake() const {
  Connection* idle = nullptr;
  Connection* coming = nullptr;
  for (const auto& [raw, c] : connections) {
    if (c->lingering || c->closed) continue;
    if (c->wait == Connection::Wait::Request && (!idle || c->since < idle->since)) idle = raw;
    if (c->wait == Connection::Wait::RestOfRequest && (!coming || c->since < coming->since)) coming = raw;
  }
  return idle ? idle : coming;
}

void Gateway::Impl::accept() {
  if (stopping || (connections.size() >= maxConnections && !roomToMake())) {
    accepting = false;  // the next connection to close starts it again
    return;
  }
  accepting = true;
  acceptor->async_accept([this](ErrorCode ec, Socket socket) {
    accepting = false;
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      auto pause = std::make_shared<Timer>(io.get_executor(), std::chrono::milliseconds(100));
      accepting = true;
      pause->async_wait([this, pause](const ErrorCode&) {
        accepting = false;
        accept();
      });
      return;
    }
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Reads and writes that would wait say so instead: the loop waits for them.
    socket.non_blocking(true, ignored);
    if (connections.size() >= maxConnections) {
      accepting = true;  // the room made does not start another accept
      if (Connection* victim = roomToMake()) victim->evict();
      accepting = false;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.emplace(connection.get(), connection);
    connection->guard([&] { connection->start(); });
    accept();
  });
}

// What the pool's engines did, in the metrics and server.log.
PoolEvents Gateway::Impl::poolEvents() {
  PoolEvents events;
  events.loaded = [this](const std::string& model, const std::optional<Error>& error, Clock::duration took) {
    metrics.load(model, !error, took);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    const std::string name = escapeControls(model);
    if (!error) return note(strprintf("loaded %s in %s", name, formatDuration(ms)));
    // The reason itself, and where the engine's own output is when it got as far as starting.
    std::string more = platform::exists(engineLogPath(app, model))
                           ? strprintf("; tarvinel logs --model %s has the engine's output", name)
                           : "";
    note(strprintf("loading %s failed after %s: %s%s", name, formatDuration(ms), escapeControls(error->text()), more));
  };
  events.unloaded = [this](const std::string& model, const std::string& reason) {
    metrics.unload(model, reason);
    note(strprintf("unloaded %s (%s)", escapeControls(model), reason));
  };
  // An engine keeps its HTTP server up while a connection to it is open, so the gateway's kept
  // ones close before it is told to stop. On the loop, which the pool's thread waits for.
  events.stopping = [this](int port) {
    if (io.stopped()) return;  // the gateway is going: its connections go with it
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(io, [this, port, done] {
      upstream->closeKept(port);
      done->set_value();
    });
    closed.wait_for(std::chrono::seconds(1));
  };
  return events;
}

Result<std::unique_ptr<Gateway>> Gateway::start(const Context& ctx, const App& app, const GatewayOptions& options,
                                                std::string apiKey, int listenFd, std::int64_t budget,
                                                const ConnectionCapacity& capacity) {
  auto impl = std::make_unique<Impl>(ctx, app, options, std::move(apiKey));
  impl->upstream = std::make_unique<Upstream>(impl->io, [gw = impl.get()] { gw->flush(); });
  Impl* raw = impl.get();
  if (auto log = platform::File::openAppend(app.path("server.log"), 0600)) {
    impl->log = std::move(*log);
    impl->note(strprintf("serving the library on %s:%d", options.Host, options.Port));
    if (!capacity.warning.empty()) impl->note(capacity.warning);
  }
  impl->pool = std::make_unique<EnginePool>(impl->ctx, app, options, budget, raw->poolEvents());
  // A model that leaves the registry is served no more from the loop's next turn on; its
  // engine goes once the requests it answers end.
  auto published = [raw](SharedRegistry snapshot, std::vector<std::string> removed) {
    asio::post(raw->io, [raw, snapshot = std::move(snapshot), removed = std::move(removed)] {
      raw->library = snapshot;
      for (const auto& name : raw->pool->forget(removed)) {
        raw->note(strprintf("%s left the registry: no request goes to it now, and its engine stops once its requests end",
                            escapeControls(name)));
      }
    });
  };
  impl->registry = std::make_unique<RegistryWatch>(app, options.KVGB, [raw] { return raw->pool->models(); }, published);
  impl->library = impl->registry->current();
  impl->maxConnections = static_cast<std::size_t>(capacity.connections);
  ErrorCode ec;
  impl->acceptor.emplace(impl->io.get_executor());
  impl->acceptor->assign(options.Host.find(':') != std::string::npos ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) return fail(Error("cannot serve the gateway's port: " + ec.message()));
  impl->work.emplace(impl->io.get_executor());
  impl->sweepTimer.emplace(impl->io.get_executor());
  asio::post(impl->io, [raw] {
    raw->accept();
    raw->sweep();
  });
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

void Gateway::Impl::run() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      note(std::string("the gateway's loop failed: ") + e.what());
    }
  }
}

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Requests still waiting end first (a 503) and streams are cut short, then the connections
// close, then every engine stops. The listener stays open: it is the caller's to close.
Gateway::~Gateway() {
  Impl* raw = impl_.get();
  asio::post(raw->io, [raw] {
    raw->stopping = true;
    ErrorCode ignored;
    raw->acceptor->cancel(ignored);
    raw->sweepTimer->cancel();
  });
  raw->pool->drain(coded("load_failed", "the gateway is stopping"));
  raw->upstream->cancelAll();  // each transfer's end answers its client
  for (int i = 0; i < 500 && raw->busy.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(raw->io, [raw] {
    for (auto& [_, c] : std::map(raw->connections)) c->close();
    raw->acceptor->release();
    raw->io.stop();
  });
  raw->thread.join();
  raw->upstream.reset();
  raw->registry.reset();  // it asks the pool what is in use
  raw->pool.reset();
  raw->ctx.cancel();
}

std::vector<EnginePool::Loaded> Gateway::loaded() const { return impl_->pool->loaded(); }

Json Gateway::details() const {
  const auto now = Clock::now();
  auto seconds = [](Clock::duration d) { return std::max(0.0, std::round(std::chrono::duration<double>(d).count())); };
  Json out = Json::array();
  for (const auto& l : impl_->pool->loaded()) {
    out.push_back(Json{{"name", l.name},
                       {"estimate_bytes", l.estimate},
                       {"ready", l.ready},
                       {"pid", l.pid},
                       {"in_flight", l.inFlight},
                       {"queued", l.queued},
                       {"idle_seconds", l.idleSince ? Json(seconds(now - *l.idleSince)) : Json(nullptr)},
                       {"unloads_in_seconds", l.unloadsAt ? Json(seconds(*l.unloadsAt - now)) : Json(nullptr)}});
  }
  return out;
}

}  // namespace tarvinel::server
