#include "server/gateway.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "core/text.h"
#include "home/config.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sockets.h"
#include "server/metrics.h"
#include "server/microhttpd.h"

namespace tarvinel::server {

namespace {

constexpr std::size_t kMaxBody = std::size_t(32) << 20;
// What one stream holds between the engine and a slow client before the engine's side waits.
constexpr std::size_t kStreamBuffer = std::size_t(256) << 10;
constexpr unsigned kMaxConnections = 4096;
constexpr unsigned kIdleSeconds = 300;

// Compares without stopping at the first difference, so that the time taken says nothing about
// how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<std::size_t>(b.size(), 1)]);
  return diff == 0 && !b.empty();
}

}  // namespace

std::string openAIError(const std::string& message, const std::string& type, const std::string& code) {
  Json error{{"message", message}, {"type", type}, {"code", code.empty() ? Json(nullptr) : Json(code)}};
  return encodeJSON(Json{{"error", error}}, false);
}

// One request, shared by the connection, the pool's answer and the engine's transfer: whichever
// ends last frees it. Its mutex guards everything below it.
struct Exchange {
  Gateway::Impl* gateway = nullptr;
  MHD_Connection* connection = nullptr;
  std::string method, path, accept;
  std::string body;
  bool tooLarge = false;
  bool routed = false;
  bool answered = false;  // a response is queued
  std::string model;
  Clock::time_point began = Clock::now();

  std::mutex mu;
  bool suspended = false;
  // Suspended, or resumed but not yet handled again by MHD: counted in the gateway's parked.
  bool parked = false;
  bool closed = false;  // the connection is gone: never resume it
  // The client went away while the request waited: MHD is to close the connection.
  bool clientGone = false;
  std::uint64_t watchKey = 0;  // its socket's watch for the client leaving, from its first wait on
  std::uint64_t ticket = 0;
  bool slotAnswered = false;
  int port = 0;
  bool slotReleased = false;
  std::optional<Error> slotError;
  bool upstreamStarted = false;
  std::uint64_t upstream = 0;
  std::optional<platform::HttpResponse> head;
  std::string buffer;
  std::size_t readAt = 0;
  bool producerBlocked = false;
  bool upstreamDone = false;
  std::optional<Error> upstreamError;
  std::optional<Clock::duration> firstByte;
  UsageScanner usage;

  // Under mu: lets MHD go on with a suspended connection.
  void wake();
  // Under mu: MHD is to hold the connection until wake().
  void park();
  // Under mu: MHD is handling the connection again.
  void unpark();
};

struct Gateway::Impl {
  Context ctx;
  App app;
  GatewayOptions options;
  std::string apiKey;
  ConfigCache config;
  std::unique_ptr<platform::HttpMux> mux;
  std::unique_ptr<EnginePool> pool;
  // A suspended connection's socket is read by no one, so a client that leaves while its request
  // waits for a slot or for the engine's answer would go unnoticed until the engine's bytes came.
  std::unique_ptr<platform::HangupWatch> hangups;
  MHD_Daemon* daemon = nullptr;
  Metrics metrics;
  // Set once the gateway stops: nothing starts an engine request or suspends a connection.
  std::atomic<bool> stopping{false};
  std::atomic<int> parked{0};
  // server.log: what the gateway did with its engines, one line each.
  std::mutex logMu;
  std::optional<platform::File> log;

  void note(const std::string& line) {
    std::lock_guard lock(logMu);
    if (log) (void)log->write(formatTimeRFC3339(std::chrono::system_clock::now()) + " " + line + "\n");
  }

  Impl(const Context& c, App a, GatewayOptions o, std::string key)
      : ctx(c.child()), app(std::move(a)), options(std::move(o)), apiKey(std::move(key)), config(app) {}

  // The registered model of that name, when there is one.
  std::optional<tarvinel::Model> registered(const std::string& name) {
    auto read = config.read();
    if (!read) return std::nullopt;
    auto it = read->config->Models.find(name);
    if (it == read->config->Models.end()) return std::nullopt;
    return it->second;
  }
  std::string modelList() {
    Json data = Json::array();
    if (auto read = config.read()) {
      for (const auto& [name, m] : read->config->Models) {
        std::int64_t created = 0;
        if (auto stamp = platform::pathStamp(m.Path)) created = stamp->modifiedNs / 1000000000;
        data.push_back(Json{{"id", name}, {"object", "model"}, {"created", created}, {"owned_by", "tarvinel"}});
      }
    }
    return encodeJSON(Json{{"object", "list"}, {"data", data}}, false);
  }
  std::string metricsText() {
    Metrics::Gauges gauges;
    for (const auto& l : pool->loaded()) {
      gauges.inFlightAndQueued[l.name] = {l.inFlight, l.queued};
      ++gauges.loaded;
    }
    return metrics.render(gauges);
  }
  void releaseSlot(Exchange& ex) {
    int port = 0;
    {
      std::lock_guard lock(ex.mu);
      if (ex.port == 0 || ex.slotReleased) return;
      ex.slotReleased = true;
      port = ex.port;
    }
    pool->release(ex.model, port);
  }
};

void Exchange::wake() {
  if (suspended && !closed) {
    suspended = false;
    libmicrohttpd().MHD_resume_connection(connection);
  }
}

void Exchange::park() {
  suspended = true;
  if (!parked) {
    parked = true;
    ++gateway->parked;
  }
  libmicrohttpd().MHD_suspend_connection(connection);
}

void Exchange::unpark() {
  if (parked) {
    parked = false;
    --gateway->parked;
  }
}

namespace {

using Shared = std::shared_ptr<Exchange>;

MHD_Result respond(Gateway::Impl& gw, MHD_Connection* c, unsigned code, const std::string& body,
                   const char* type = "application/json", bool retry = false) {
  MHD_Response* r = libmicrohttpd().MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                                    MHD_RESPMEM_MUST_COPY);
  libmicrohttpd().MHD_add_response_header(r, "Content-Type", type);
  if (retry) libmicrohttpd().MHD_add_response_header(r, "Retry-After", "1");
  if (!gw.options.CORSOrigin.empty()) {
    libmicrohttpd().MHD_add_response_header(r, "Access-Control-Allow-Origin", gw.options.CORSOrigin.c_str());
  }
  MHD_Result result = libmicrohttpd().MHD_queue_response(c, code, r);
  libmicrohttpd().MHD_destroy_response(r);
  return result;
}

MHD_Result respondError(Gateway::Impl& gw, MHD_Connection* c, unsigned code, const std::string& message,
                        const std::string& type, const std::string& errorCode = "", bool retry = false) {
  return respond(gw, c, code, openAIError(message, type, errorCode) + "\n", "application/json", retry);
}

// The answer for a request the pool could not give a slot.
MHD_Result respondSlotError(Gateway::Impl& gw, MHD_Connection* c, const Exchange& ex, const Error& e) {
  gw.metrics.request(ex.model, 503, Clock::now() - ex.began, std::nullopt);
  std::string code = errorCode(e);
  if (code == "queue_full") return respondError(gw, c, 503, e.text(), "server_error", "queue_full", true);
  return respondError(gw, c, 503, e.text(), "server_error", code.empty() ? "load_failed" : code);
}

bool authorized(Gateway::Impl& gw, MHD_Connection* c) {
  if (gw.apiKey.empty()) return true;
  const char* header = libmicrohttpd().MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
  std::string_view value = header ? header : "";
  if (!value.starts_with("Bearer ")) return false;
  return sameSecret(trimSpace(value.substr(7)), gw.apiKey);
}

// The first call for a request: what can be answered from its head alone.
MHD_Result begin(Gateway::Impl& gw, MHD_Connection* c, Exchange& ex) {
  const std::string& m = ex.method;
  if (ex.path == "/health" && (m == "GET" || m == "HEAD")) return respond(gw, c, 200, "{\"status\":\"ok\"}\n");
  if (m == "OPTIONS" && !gw.options.CORSOrigin.empty()) {
    MHD_Response* r = libmicrohttpd().MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    libmicrohttpd().MHD_add_response_header(r, "Access-Control-Allow-Origin", gw.options.CORSOrigin.c_str());
    libmicrohttpd().MHD_add_response_header(r, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    libmicrohttpd().MHD_add_response_header(r, "Access-Control-Allow-Headers", "Authorization, Content-Type");
    MHD_Result result = libmicrohttpd().MHD_queue_response(c, 204, r);
    libmicrohttpd().MHD_destroy_response(r);
    return result;
  }
  if (!authorized(gw, c)) {
    return respondError(gw, c, 401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
  }
  if (ex.path == "/v1/models" && m == "GET") return respond(gw, c, 200, gw.modelList() + "\n");
  if (ex.path == "/metrics" && m == "GET") return respond(gw, c, 200, gw.metricsText(), kMetricsContentType);
  if (m == "POST" && ex.path.starts_with("/v1/")) return MHD_YES;  // the body follows
  return respondError(gw, c, 404, "Unknown request URL: " + m + " " + ex.path, "invalid_request_error", "unknown_url");
}

ssize_t readBody(void* cls, std::uint64_t, char* out, std::size_t max) {
  Exchange& ex = **static_cast<Shared*>(cls);
  std::unique_lock lock(ex.mu);
  ex.unpark();
  if (ex.readAt < ex.buffer.size()) {
    std::size_t n = std::min(max, ex.buffer.size() - ex.readAt);
    std::memcpy(out, ex.buffer.data() + ex.readAt, n);
    ex.readAt += n;
    if (ex.readAt == ex.buffer.size()) {
      ex.buffer.clear();
      ex.readAt = 0;
    }
    if (ex.producerBlocked) {
      ex.producerBlocked = false;
      std::uint64_t id = ex.upstream;
      lock.unlock();
      ex.gateway->mux->resume(id);
    }
    return static_cast<ssize_t>(n);
  }
  if (ex.upstreamDone) return ex.upstreamError ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
  if (ex.gateway->stopping || ex.clientGone) return MHD_CONTENT_READER_END_WITH_ERROR;
  ex.park();
  return 0;
}

void freeBody(void* cls) { delete static_cast<Shared*>(cls); }

// The engine's answer as it comes: its head, then its body into the stream's buffer.
platform::HttpMux::Handlers upstreamHandlers(const Shared& shared) {
  return {[shared](const platform::HttpResponse& r) {
            std::lock_guard lock(shared->mu);
            shared->head = r;
            shared->usage.contentType(r.header("Content-Type"));
            shared->wake();
          },
          [shared](std::string_view piece) {
            std::lock_guard lock(shared->mu);
            if (shared->closed) return true;  // nobody reads it; the cancel is on its way
            if (shared->buffer.size() - shared->readAt >= kStreamBuffer) {
              shared->producerBlocked = true;
              return false;
            }
            if (!shared->firstByte) shared->firstByte = Clock::now() - shared->began;
            shared->buffer.append(piece);
            shared->usage.feed(piece);
            shared->wake();
            return true;
          },
          [shared](std::optional<Error> error) {
            int code;
            std::optional<Clock::duration> firstByte;
            std::optional<std::pair<std::int64_t, std::int64_t>> usage;
            {
              std::lock_guard lock(shared->mu);
              code = shared->head ? shared->head->status : 502;
              if (error && shared->closed) code = 499;
              firstByte = shared->firstByte;
              if (!error) usage = shared->usage.finish();
              shared->upstreamDone = true;
              shared->upstreamError = std::move(error);
              shared->wake();
            }
            Gateway::Impl& gw = *shared->gateway;
            gw.metrics.request(shared->model, code, Clock::now() - shared->began, firstByte);
            if (usage) gw.metrics.tokens(shared->model, usage->first, usage->second);
            gw.releaseSlot(*shared);
          }};
}

void startUpstream(Gateway::Impl& gw, const Shared& ex) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = strprintf("http://127.0.0.1:%d%s", ex->port, ex->path);
  req.body = ex->body;
  req.headers = {{"Content-Type", "application/json"}};
  if (!ex->accept.empty()) req.headers.emplace_back("Accept", ex->accept);
  req.connectTimeout = std::chrono::seconds(10);
  ex->upstreamStarted = true;
  ex->upstream = gw.mux->add(std::move(req), upstreamHandlers(ex));
}

// The engine's head is in: the response streams from the buffer.
MHD_Result answerFromUpstream(Gateway::Impl& gw, MHD_Connection* c, const Shared& ex) {
  auto* holder = new Shared(ex);
  MHD_Response* r = libmicrohttpd().MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &readBody, holder,
                                                                      &freeBody);
  if (r == nullptr) {
    delete holder;
    return MHD_NO;
  }
  std::string type = ex->head->header("Content-Type");
  libmicrohttpd().MHD_add_response_header(r, "Content-Type", type.empty() ? "application/json" : type.c_str());
  if (type.starts_with("text/event-stream")) libmicrohttpd().MHD_add_response_header(r, "Cache-Control", "no-cache");
  if (!gw.options.CORSOrigin.empty()) {
    libmicrohttpd().MHD_add_response_header(r, "Access-Control-Allow-Origin", gw.options.CORSOrigin.c_str());
  }
  MHD_Result result = libmicrohttpd().MHD_queue_response(c, static_cast<unsigned>(ex->head->status), r);
  libmicrohttpd().MHD_destroy_response(r);
  ex->answered = true;
  return result;
}

// Under ex->mu, once the connection waits: from now until it ends, a client that leaves ends it.
void watchClient(Gateway::Impl& gw, MHD_Connection* c, const Shared& ex) {
  if (ex->watchKey != 0) return;
  const MHD_ConnectionInfo* info = libmicrohttpd().MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  // The client left: the connection is resumed to be closed.
  ex->watchKey = gw.hangups->watch(info->connect_fd, [weak = std::weak_ptr<Exchange>(ex)] {
    Shared left = weak.lock();
    if (!left) return;
    std::lock_guard lock(left->mu);
    if (left->closed) return;
    left->clientGone = true;
    left->wake();
  });
}

// After the pool's answer or the engine's head: the next step, or a wait for it.
MHD_Result proceed(Gateway::Impl& gw, MHD_Connection* c, const Shared& ex) {
  std::unique_lock lock(ex->mu);
  ex->unpark();
  if (ex->clientGone) return MHD_NO;
  if (gw.stopping && !ex->head && !ex->slotError) {
    lock.unlock();
    ex->answered = true;
    gw.releaseSlot(*ex);
    return respondError(gw, c, 503, "the gateway is stopping", "server_error", "stopping");
  }
  if (ex->slotError) {
    Error e = *ex->slotError;
    lock.unlock();
    ex->answered = true;
    return respondSlotError(gw, c, *ex, e);
  }
  if (!ex->slotAnswered) {
    ex->park();
    watchClient(gw, c, ex);
    return MHD_YES;
  }
  if (!ex->upstreamStarted) startUpstream(gw, ex);
  if (ex->head) {
    lock.unlock();
    return answerFromUpstream(gw, c, ex);
  }
  if (ex->upstreamDone) {
    std::string why = ex->upstreamError ? ex->upstreamError->text() : "no answer";
    lock.unlock();
    ex->answered = true;
    return respondError(gw, c, 502, "the engine for " + ex->model + " did not answer: " + why, "server_error",
                        "engine_error");
  }
  ex->park();
  watchClient(gw, c, ex);
  return MHD_YES;
}

// The whole request is in: which model, then a slot on its engine.
MHD_Result route(Gateway::Impl& gw, MHD_Connection* c, const Shared& ex) {
  ex->routed = true;
  if (ex->tooLarge) {
    return respondError(gw, c, 413, "The request body is larger than 32 MiB.", "invalid_request_error", "body_too_large");
  }
  auto parsed = parseJSON(ex->body);
  if (!parsed || !parsed->is_object()) {
    return respondError(gw, c, 400, "The request body is not a JSON object.", "invalid_request_error", "invalid_json");
  }
  auto model = parsed->find("model");
  if (model == parsed->end() || !model->is_string() || model->get<std::string>().empty()) {
    return respondError(gw, c, 400, "You must provide a model parameter.", "invalid_request_error", "missing_model");
  }
  ex->model = model->get<std::string>();
  auto registered = gw.registered(ex->model);
  if (!registered) {
    return respondError(gw, c, 404, "The model '" + ex->model + "' does not exist.", "invalid_request_error",
                        "model_not_found");
  }
  std::optional<std::optional<Clock::duration>> keepAlive;
  if (auto k = parsed->find("keep_alive"); k != parsed->end()) {
    auto parsedKeep = parseKeepAlive(*k);
    if (!parsedKeep) return respondError(gw, c, 400, parsedKeep.error().text(), "invalid_request_error", "invalid_keep_alive");
    keepAlive = *parsedKeep;
  }
  std::weak_ptr<Exchange> weak = ex;
  auto ticket = gw.pool->acquire(*registered, keepAlive, [weak, &gw, name = ex->model](Result<int> port) {
    auto shared = weak.lock();
    if (!shared) {
      if (port) gw.pool->release(name, *port);  // the request went before its slot came
      return;
    }
    bool gone;
    {
      std::lock_guard lock(shared->mu);
      shared->slotAnswered = true;
      if (port) {
        shared->port = *port;
      } else {
        shared->slotError = port.error();
      }
      gone = shared->closed;
      shared->wake();
    }
    if (gone) gw.releaseSlot(*shared);
  });
  {
    std::lock_guard lock(ex->mu);
    ex->ticket = ticket;
  }
  return proceed(gw, c, ex);
}

MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char* upload, std::size_t* uploadSize, void** state) {
  auto& gw = *static_cast<Gateway::Impl*>(cls);
  if (*state == nullptr) {
    auto ex = std::make_shared<Exchange>();
    ex->gateway = &gw;
    ex->connection = c;
    ex->method = method;
    ex->path = url;
    const char* accept = libmicrohttpd().MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept");
    ex->accept = accept ? accept : "";
    *state = new Shared(ex);
    return begin(gw, c, *ex);
  }
  const Shared& ex = *static_cast<Shared*>(*state);
  if (*uploadSize > 0) {
    if (ex->body.size() + *uploadSize > kMaxBody) {
      ex->tooLarge = true;
    } else if (!ex->tooLarge) {
      ex->body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  if (ex->answered) return MHD_YES;
  if (!ex->routed) return route(gw, c, ex);
  return proceed(gw, c, ex);
}

// The connection is done with the request, answered or not: a request still waiting leaves the
// queue, a transfer still running is cancelled, a slot never used goes back.
void completed(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  auto* holder = static_cast<Shared*>(*state);
  if (holder == nullptr) return;
  auto& gw = *static_cast<Gateway::Impl*>(cls);
  Shared ex = *holder;
  delete holder;
  *state = nullptr;
  std::uint64_t ticket = 0, upstream = 0, watchKey = 0;
  bool waiting = false, running = false;
  {
    std::lock_guard lock(ex->mu);
    ex->closed = true;
    watchKey = ex->watchKey;
    ex->suspended = false;
    ex->unpark();
    waiting = ex->ticket != 0 && !ex->slotAnswered;
    ticket = ex->ticket;
    running = ex->upstreamStarted && !ex->upstreamDone;
    upstream = ex->upstream;
  }
  if (watchKey != 0) gw.hangups->unwatch(watchKey);
  if (waiting) gw.pool->cancel(ticket);
  if (running) {
    gw.mux->cancel(upstream);  // its end gives the slot back
  } else {
    gw.releaseSlot(*ex);
  }
}

}  // namespace

Result<std::unique_ptr<Gateway>> Gateway::start(const Context& ctx, const App& app, const GatewayOptions& options,
                                                std::string apiKey, int listenFd, std::int64_t budget) {
  if (const auto& loaded = loadMicrohttpd(); !loaded) return fail(loaded.error());
  auto impl = std::make_unique<Impl>(ctx, app, options, std::move(apiKey));
  auto mux = platform::HttpMux::start();
  if (!mux) return fail(mux.error());
  impl->mux = std::move(*mux);
  Impl* raw = impl.get();
  PoolEvents events;
  events.loaded = [raw](const std::string& model, bool ok, Clock::duration took) {
    raw->metrics.load(model, ok, took);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    raw->note(ok ? strprintf("loaded %s in %s", model, formatDuration(ms))
                 : strprintf("loading %s failed after %s; tarvinel logs --model %s says why", model, formatDuration(ms), model));
  };
  events.unloaded = [raw](const std::string& model, const std::string& reason) {
    raw->metrics.unload(model, reason);
    raw->note(strprintf("unloaded %s (%s)", model, reason));
  };
  if (auto log = platform::File::openAppend(app.path("server.log"), 0600)) {
    impl->log = std::move(*log);
    impl->note(strprintf("serving the library on %s:%d", options.Host, options.Port));
  }
  impl->pool = std::make_unique<EnginePool>(impl->ctx, app, options, budget, events);
  auto hangups = platform::HangupWatch::start();
  if (!hangups) return fail(hangups.error());
  impl->hangups = std::move(*hangups);
  platform::raiseOpenFileLimit(kMaxConnections + 256);
  impl->daemon = libmicrohttpd().MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &handle, raw,
      MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED, &completed, raw, MHD_OPTION_END);
  if (impl->daemon == nullptr) return fail(Error("cannot serve the gateway's port"));
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Requests still waiting or streaming end first (a 503, or a stream cut short), so that no
// connection is suspended when the daemon stops; then every engine stops.
Gateway::~Gateway() {
  libmicrohttpd().MHD_quiesce_daemon(impl_->daemon);  // the listener is the caller's to close
  impl_->stopping = true;
  impl_->pool->drain(coded("load_failed", "the gateway is stopping"));
  impl_->mux->cancelAll();  // each transfer's end wakes its connection
  for (int i = 0; i < 500 && impl_->parked.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  libmicrohttpd().MHD_stop_daemon(impl_->daemon);
  impl_->hangups.reset();
  impl_->mux.reset();
  impl_->pool.reset();
  impl_->ctx.cancel();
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
