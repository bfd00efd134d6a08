// The gateway as a whole: its start and stop, the listener, the sweep of slow clients, and
// what its engines did.
#include "server/gateway.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <future>

#include "core/text.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/user.h"
#include "server/connection.h"
#include "server/engine_record.h"
#include "server/gateway_impl.h"

namespace tarvinel::server {

Gateway::Impl::Impl(const Context& c, App a, GatewayOptions o, std::string key)
    : ctx(c.child()), app(std::move(a)), options(std::move(o)), apiKey(std::move(key)) {
#ifdef TARVINEL_TEST_HOOKS
  throwOnRequest = platform::getEnv("TARVINEL_TEST_THROW_ON_REQUEST");
  throwMidStream = platform::getEnv("TARVINEL_TEST_THROW_MID_STREAM");
  if (auto ms = platform::getEnv("TARVINEL_TEST_PING_EVERY_MS"); !ms.empty())
    pingEvery = std::chrono::milliseconds(std::stoi(ms));
  if (auto path = platform::getEnv("TARVINEL_TEST_PHASE_LOG"); !path.empty()) {
    if (auto file = platform::File::openAppend(path, 0600)) phaseLog = std::move(*file);
  }
#endif
}

void Gateway::Impl::notePhases(const std::string& line) {
  if (phaseLog) (void)phaseLog->write(line + "\n");
}

void Gateway::Impl::note(const std::string& line) {
  std::lock_guard lock(logMu);
  if (log) (void)log->write(formatTimeRFC3339(std::chrono::system_clock::now()) + " " + line + "\n");
}

std::string Gateway::Impl::metricsText() {
  Metrics::Gauges gauges;
  for (const auto& l : pool->loaded()) {
    gauges.inFlightAndQueued[l.name] = {l.inFlight, l.queued};
    ++gauges.loaded;
  }
  gauges.connections = static_cast<int>(connections.size());
  return metrics.render(gauges);
}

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
  auto shorter = std::min({options.HeadTimeout, options.IdleTimeout, pingEvery}) / 4;
  return std::clamp<Clock::duration>(shorter, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

void Gateway::Impl::sweep() {
  if (stopping) return;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> late, quiet;
  for (const auto& [_, c] : connections) {
    auto due = c->deadline();
    if (due && now >= *due) late.push_back(c);
    if (c->quiet(now)) quiet.push_back(c);
  }
  for (auto& c : late) {
    if (!c->closed) c->guard([&] { c->timeOut(); });
  }
  for (auto& c : quiet) {
    if (c->quiet(now)) c->guard([&] { c->ping(now); });
  }
  if (!quiet.empty()) flush();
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
        raw->note(
            strprintf("%s left the registry: no request goes to it now, and its engine stops once its requests end",
                      escapeControls(name)));
      }
    });
  };
  impl->registry = std::make_unique<RegistryWatch>(
      app, options.KVGB, [raw] { return raw->pool->models(); }, published);
  impl->library = impl->registry->current();
  impl->maxConnections = static_cast<std::size_t>(capacity.connections);
  ErrorCode ec;
  impl->acceptor.emplace(impl->io.get_executor());
  impl->acceptor->assign(options.Host.find(':') != std::string::npos ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) return fail(Error("cannot serve the gateway's port: " + ec.message()));
  if (platform::loopbackHost(options.Host)) {
    auto bound = impl->acceptor->local_endpoint(ec);
    impl->loopbackPort = ec ? options.Port : bound.port();
    impl->ownName = platform::hostName();
  }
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
  raw->pulls->cancel();        // and each pull's
  for (int i = 0; i < 500 && raw->busy.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(raw->io, [raw] {
    for (auto& [_, c] : std::map(raw->connections)) c->close();
    raw->acceptor->release();
    raw->io.stop();
  });
  raw->thread.join();
  raw->pulls.reset();  // their last posts went to a loop that has stopped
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
