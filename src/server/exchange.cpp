// The exchange with an engine: a slot from the pool, the request to the engine, its answer
// streamed back through a bounded buffer.
#include "server/exchange.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/text.h"
#include "server/connection.h"
#include "server/gateway_impl.h"
#include "server/ollama.h"

namespace tarvinel::server {

namespace {

// What one stream holds between the engine and a slow client before the engine's side waits.
constexpr std::size_t kStreamBuffer = std::size_t(256) << 10;

}  // namespace

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::Routing: return "Routing";
    case Phase::LookingUp: return "LookingUp";
    case Phase::Queued: return "Queued";
    case Phase::Sending: return "Sending";
    case Phase::Streaming: return "Streaming";
    case Phase::Draining: return "Draining";
    case Phase::Answering: return "Answering";
    case Phase::Done: return "Done";
  }
  return "?";
}

bool canMove(Phase from, Phase to) {
  using P = Phase;
  switch (from) {
    case P::Routing:
      return to == P::LookingUp || to == P::Queued || to == P::Sending || to == P::Answering || to == P::Done;
    case P::LookingUp: return to == P::Queued || to == P::Sending || to == P::Answering || to == P::Done;
    case P::Queued: return to == P::Sending || to == P::Answering || to == P::Done;
    case P::Sending: return to == P::Streaming || to == P::Answering || to == P::Done;
    case P::Streaming: return to == P::Draining || to == P::Done;
    case P::Draining:
    case P::Answering: return to == P::Done;
    case P::Done: return false;
  }
  return false;
}

Exchange::Exchange(Gateway::Impl& g, std::weak_ptr<Connection> c) : gw(&g), connection(std::move(c)) { ++gw->busy; }

Exchange::~Exchange() {
  if (done()) return;
  --gw->busy;
#ifdef TARVINEL_TEST_HOOKS
  // Only the stop may drop an exchange on its way (its answers posted to a loop that runs no more).
  if (!gw->stopping) {
    std::fprintf(stderr, "an exchange for %s was dropped in phase %s\n", path.c_str(), phaseName(phase_));
    std::abort();
  }
#endif
}

void Exchange::to(Phase next) {
#ifdef TARVINEL_TEST_HOOKS
  if (!canMove(phase_, next)) {
    std::fprintf(stderr, "an exchange for %s moved from %s to %s\n", path.c_str(), phaseName(phase_), phaseName(next));
    std::abort();
  }
#endif
  if (phase_ == next || phase_ == Phase::Done) return;
  phase_ = next;
#ifdef TARVINEL_TEST_HOOKS
  trail_.append(">").append(phaseName(next));
  if (next == Phase::Done) gw->notePhases(path + " " + trail_);
#endif
  if (next == Phase::Done) --gw->busy;
}

void Exchange::releaseSlot() {
  if (port == 0) return;
  gw->pool->release(model, port);
  port = 0;
}

void Exchange::abandon() {
  switch (phase_) {
    case Phase::Queued:
      gw->pool->cancel(ticket);
      gw->metrics.request(model, 499, Clock::now() - began, std::nullopt, dialectName(dialect));
      break;
    case Phase::Sending:
    case Phase::Streaming:
      if (upstream != 0) return gw->upstream->cancel(upstream);  // its end gives the slot back and ends it
      if (pull) pull->cancel();                                  // its thread's last word finds the exchange done
      break;
    case Phase::Done: return;
    default: break;
  }
  releaseSlot();
  to(Phase::Done);
}

// The exchange waits for the registry's watch to look again (and to estimate name, when it
// names a model), then goes on with then, on the loop. A client that leaves meanwhile ends it.
void Connection::lookUp(std::string name, void (Connection::*then)()) {
  SharedExchange ex = exchange;
  ex->to(Phase::LookingUp);
  gw.registry->refresh(std::move(name), [ex, then] {
    asio::post(ex->gw->io, [ex, then] {
      if (ex->phase() != Phase::LookingUp) return;  // abandoned
      auto c = ex->connection.lock();
      if (!c || c->closed || c->exchange != ex) return ex->to(Phase::Done);
      c->guard([&] { ((*c).*then)(); });
    });
  });
  awaitReadable();
}

void Connection::offLoop(std::function<std::string(const RegistrySnapshot&)> work, void (Connection::*then)()) {
  SharedExchange ex = exchange;
  ex->to(Phase::LookingUp);
  RegistryWatch* registry = gw.registry.get();
  registry->refresh("", [ex, then, registry, work = std::move(work)] {
    std::string made = work(*registry->current());
    asio::post(ex->gw->io, [ex, then, made = std::move(made)]() mutable {
      if (ex->phase() != Phase::LookingUp) return;  // abandoned
      auto c = ex->connection.lock();
      if (!c || c->closed || c->exchange != ex) return ex->to(Phase::Done);
      ex->prepared = std::move(made);
      c->guard([&] { ((*c).*then)(); });
    });
  });
  awaitReadable();
}

// A slot on the model's engine: at once when it has one free, else from the pool, which loads
// the model when it must. A model the loop's snapshot does not know (or has no estimate for)
// waits, off the loop, for one fresh look at the registry first, so that a model registered a
// moment ago is served at once; after that look it is unknown.
void Connection::toEngine() {
  Exchange& ex = *exchange;
  const auto* listed = gw.library->find(ex.model);
  const auto estimate = gw.library->estimate(ex.model);
  if (!listed || !estimate) {
    if (ex.phase() == Phase::Routing) return lookUp(ex.model, &Connection::toEngine);
    return unknownModel(ex.model);
  }
  if (!ex.keepAlive) {
    if (int port = gw.pool->tryAcquire(ex.model)) {
      ex.port = port;
      if (ex.answerOnSlot) return answerAtSlot();
      startUpstream();
      return awaitReadable();
    }
  }
  SharedExchange shared = exchange;
  ex.to(Phase::Queued);
  ex.ticket = gw.pool->acquire(listed->model, *estimate, ex.keepAlive, [shared, &gw = gw](Result<int> port) {
    asio::dispatch(gw.io, [ex = shared, port = std::move(port)]() mutable {
      if (ex->phase() != Phase::Queued) {
        if (port) ex->gw->pool->release(ex->model, *port);  // the request went before its slot came
        return;
      }
      auto connection = ex->connection.lock();
      if (!connection || connection->exchange != ex) {
        if (port) ex->gw->pool->release(ex->model, *port);
        return ex->to(Phase::Done);
      }
      connection->guard([&] { connection->onSlot(std::move(port)); });
    });
  });
  // From its first wait on, a client that leaves ends the request.
  awaitReadable();
}

void Connection::onSlot(Result<int> port) {
  if (!port) {
    const Error& e = port.error();
    std::string code = errorCode(e);
    if (code == "model_not_registered") return unknownModel(exchange->model);  // it left the registry meanwhile
    gw.metrics.request(exchange->model, 503, Clock::now() - exchange->began, std::nullopt,
                       dialectName(exchange->dialect));
    if (code == "queue_full") return respondError(503, e.text(), "server_error", "queue_full", true);
    return respondError(503, e.text(), "server_error", code.empty() ? "load_failed" : code);
  }
  exchange->port = *port;
  if (gw.stopping) {
    exchange->releaseSlot();
    return respondError(503, "the gateway is stopping", "server_error", "stopping");
  }
  if (exchange->answerOnSlot) return answerAtSlot();
  startUpstream();
}

void Connection::answerAtSlot() {
  exchange->releaseSlot();
  respond(200, *exchange->answerOnSlot + "\n");
}

void Connection::startUpstream() {
  Exchange& ex = *exchange;
  Upstream::Request req{ex.port, ex.path, std::move(ex.body), ex.accept};
  SharedExchange shared = exchange;
  auto self = [shared]() -> std::shared_ptr<Connection> {
    auto c = shared->connection.lock();
    return c && c->exchange == shared && !c->closed ? c : nullptr;
  };
  Upstream::Handlers handlers{[self, shared](int status, const std::string& type) {
                                shared->status = status;
                                shared->usage.contentType(type);
                                shared->to(Phase::Streaming);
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
                                shared->upstream = 0;
                                auto c = self();
                                Gateway::Impl& gw = *shared->gw;
                                int status = shared->status != 0 ? shared->status : 502;
                                if (error && !c) status = 499;  // the client left
                                gw.metrics.request(shared->model, status, Clock::now() - shared->began,
                                                   shared->firstByte, dialectName(shared->dialect));
                                auto usage = error ? std::nullopt : shared->usage.finish();
                                if (usage) gw.metrics.tokens(shared->model, usage->first, usage->second);
                                shared->releaseSlot();
                                if (!c) return shared->to(Phase::Done);
                                c->guard([&] { c->upstreamEnd(std::move(error)); });
                              }};
  ex.to(Phase::Sending);
  ex.upstream = gw.upstream->add(std::move(req), std::move(handlers));
}

// The engine's head is in. It goes out at the end of this turn of the engine side, with as much
// of the body as came with it.
void Connection::upstreamHead(int status, const std::string& engineType) {
  std::string type = engineType;
  if (exchange->translation) {
    exchange->translation->head(status, engineType);
    type = exchange->translation->type(engineType);
  }
  // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
  if (version < 11) keepAlive = false;
  stream = std::make_unique<Stream>();
  stream->lastOut = Clock::now();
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
  // The Origin came through the request's parser: it holds no line break.
  if (!origin.empty()) {
    head.append("Access-Control-Allow-Origin: ").append(origin);
    head.append("\r\nVary: Origin\r\nAccess-Control-Expose-Headers: Retry-After\r\n");
  }
  if (version >= 11)
    head.append(keepAlive ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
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
  if (stream->headSent && exchange->path == gw.throwMidStream)
    throw std::runtime_error("a stream failed, as the test asked");
#endif
  if (stream->pending.size() + stream->sending.size() >= kStreamBuffer) {
    exchange->paused = true;
    return false;
  }
  if (exchange->translation) {
    std::size_t before = stream->pending.size();
    exchange->translation->feed(piece, stream->pending);
    if (stream->pending.size() > before) {
      stream->lastOut = Clock::now();
      queueFlush();
    }
    return true;
  }
  stream->pending.append(piece);
  queueFlush();
  return true;
}

bool Connection::quiet(Clock::time_point now) const {
  return stream && !closed && exchange && exchange->translation && exchange->phase() == Phase::Streaming &&
         now - stream->lastOut >= gw.pingEvery;
}

void Connection::ping(Clock::time_point now) {
  stream->lastOut = now;
  std::size_t before = stream->pending.size();
  exchange->translation->idle(stream->pending);
  if (stream->pending.size() > before) queueFlush();
}

// The engine's side ended: what it gave goes on to the client, or the gateway answers for it.
void Connection::upstreamEnd(std::optional<Error> error) {
  if (stream) {
    stream->engineFailed = error.has_value();
    if (auto* t = exchange->translation.get(); t && !error && !t->finish(stream->pending)) {
      // The dialect's answer ends as a cut one, as the engine's would have.
      stream->engineFailed = true;
      gw.note("the answer to a request for " + exchange->model + " was cut: " + t->problem());
    }
    exchange->to(Phase::Draining);
    return pump();
  }
  if (gw.stopping) return respondError(503, "the gateway is stopping", "server_error", "stopping");
  std::string why = error ? error->text() : "no answer";
  respondError(502, "the engine for " + exchange->model + " did not answer: " + why, "server_error", "engine_error");
}

void Connection::startPull(bool streamed) {
  SharedExchange ex = exchange;
  ex->to(Phase::Sending);
  ex->pull = gw.pulls->context();
  // Each step comes to the loop for a client that is still there.
  auto onLoop = [ex](std::function<void(Connection&)> step) {
    asio::post(ex->gw->io, [ex, step = std::move(step)] {
      if (ex->done()) return;
      auto c = ex->connection.lock();
      if (!c || c->closed || c->exchange != ex) return ex->to(Phase::Done);
      c->guard([&] { step(*c); });
    });
  };
  gw.pulls->start([ctx = *ex->pull, app = gw.app, model = ex->model, streamed, onLoop, &gw = gw] {
    Result<void> pulled;
    try {
      pulled = ollama::runPull(ctx, app, model, [&](std::string lines) {
        if (streamed) onLoop([lines = std::move(lines)](Connection& c) mutable { c.pullProgress(std::move(lines)); });
      });
    } catch (const std::exception& e) {
      pulled = fail(Error(std::string("the pull failed: ") + e.what()));
    }
    const std::string name = escapeControls(model);
    if (pulled) {
      gw.note("pulled " + name + " through the API");
    } else if (ctx.done()) {
      gw.note("a pull of " + name + " through the API stopped before its end; pulling it again resumes it");
    } else {
      gw.note("a pull of " + name + " through the API failed: " + escapeControls(pulled.error().text()));
    }
    onLoop([pulled = std::move(pulled)](Connection& c) { c.pullEnd(pulled); });
  });
  awaitReadable();
}

void Connection::pullProgress(std::string lines) {
  if (!stream) {
    upstreamHead(200, "application/x-ndjson");
    exchange->to(Phase::Streaming);
  }
  // A client this far behind (thousands of lines unread) misses some progress lines, never the
  // last word.
  if (stream->pending.size() < kStreamBuffer) stream->pending.append(lines);
  stream->lastOut = Clock::now();
  queueFlush();
  gw.flush();
}

void Connection::pullEnd(const Result<void>& pulled) {
  const bool stopped = !pulled && gw.stopping;
  if (!stream) {
    if (pulled) return respond(200, "{\"status\":\"success\"}\n");
    if (stopped) return respondError(503, "the gateway is stopping", "");
    return respondError(ollama::pullStatus(pulled.error()), pulled.error().text(), "");
  }
  stream->pending.append(pulled    ? std::string("{\"status\":\"success\"}")
                         : stopped ? ollama::errorBody("the gateway is stopping")
                                   : ollama::errorBody(pulled.error().text()));
  stream->pending.push_back('\n');
  upstreamEnd(std::nullopt);
}

}  // namespace tarvinel::server
