#include "server/supervisor.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/user.h"
#include "server/control.h"
#include "server/control_server.h"
#include "server/engine_process.h"
#include "server/engine_record.h"
#include "server/gateway.h"
#include "system/system.h"

namespace tarvinel::server {

namespace {

using namespace std::chrono_literals;

// The control socket's file and its listener: the file is removed before the descriptor is
// closed, whichever way supervise ends.
class SocketFile {
 public:
  static Result<SocketFile> listen(const std::string& path) {
    (void)platform::removeFile(path);  // a socket left by a supervisor that died
    auto fd = platform::listenUnix(path, 128);
    if (!fd) return fail(fd.error());
    return SocketFile(path, std::move(*fd));
  }
  SocketFile(SocketFile&&) = default;
  ~SocketFile() {
    if (fd_.get() >= 0) (void)platform::removeFile(path_);
  }
  int descriptor() const { return fd_.get(); }

 private:
  SocketFile(std::string path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  platform::UniqueFd fd_;
};

// Asks the engine's /health once a second and keeps Ready up to date, until the server stops.
class HealthProber {
 public:
  HealthProber(ServerState& state, int port)
      : thread_([&state, port] {
          while (state.stop.sleep(1s)) {
            platform::HttpRequest req;
            req.url = strprintf("http://127.0.0.1:%d/health", port);
            req.timeout = 800ms;
            auto r = platform::httpFetch(state.stop, req, nullptr, nullptr);
            bool ready = r && r->status == 200;
            std::lock_guard guard(state.mu);
            state.status.Ready = ready;
          }
        }) {}
  ~HealthProber() { thread_.join(); }

 private:
  std::thread thread_;
};

// Ends the server's context on every way out, so that the prober's loop ends before it is joined.
struct StopOnExit {
  ServerState& state;
  ~StopOnExit() { state.stop.cancel(); }
};

}  // namespace

Result<void> supervise(const Context& ctx, const App& app, const ServeSpec& spec) {
  auto lock = platform::lockFile(app.path("server.lock"));
  if (!lock) return fail(lock.error());
  auto socket = socketPath(app);
  if (!socket) return fail(socket.error());
  if (!platform::loopbackPortFree(spec.Port)) {
    return fail(codedf("port_in_use", "port %d is in use; choose --port", spec.Port));
  }
  auto listener = SocketFile::listen(*socket);
  if (!listener) return fail(listener.error());
  auto log = platform::File::openAppend(app.path("server.log"), 0600);
  if (!log) return fail(log.error());

  ServerState state;
  state.stop = ctx.child();
  StopOnExit stopOnExit{state};
  Context ended = state.stop.child();  // ends when the engine exits or the server is stopped
  auto engine = EngineProcess::start(spec, log->descriptor(), ended);
  if (!engine) return fail(engine.error());
  // Lets the next command end the engine should this process be killed; serving goes on
  // without it if the home cannot take the record.
  (void)recordEngine(app, (*engine)->pid());
  {
    std::lock_guard guard(state.mu);
    state.status.Running = true;
    state.status.Model = spec.Model.Name;
    state.status.Endpoint = endpointFor(spec.Port);
    state.status.PID = (*engine)->pid();
    state.status.Started = std::chrono::system_clock::now();
  }

  Result<void> result;
  {
    // The socket keeps answering "running" until the engine is gone.
    auto control = ControlServer::start(listener->descriptor(), state);
    HealthProber prober(state, spec.Port);
    if (!control) {
      result = fail(control.error());
    } else {
      (void)ended.sleep(std::chrono::hours(24 * 365 * 100));
    }
    auto exit = (*engine)->exitWithin(0s);
    if (exit && !state.stop.done()) {  // the engine ended on its own
      if (!*exit) {
        result = fail(Error("engine exited: wait failed; see tarvinel logs"));
      } else if (!platform::exitedCleanly(**exit)) {
        result = fail(errorf("engine exited: %s; see tarvinel logs", platform::describeWaitStatus(**exit)));
      }
    } else {
      (*engine)->stop(engineStopGrace());
    }
    engine->reset();
    forgetEngine(app);
    state.stop.cancel();
  }
  return result;
}

std::string gatewayEndpoint(const GatewayOptions& o) {
  // A listener on every address is reached here at the loopback one.
  std::string host = o.Host == "0.0.0.0" || o.Host == "::" || o.Host == "localhost" ? "127.0.0.1" : o.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return strprintf("http://%s:%d/v1", host, o.Port);
}

namespace {

// What the gateway may give its engines: the Mac's memory less the 2 GiB serve keeps for the
// system; the machine and the KV budget checked as serve checks them.
Result<std::int64_t> gatewayBudget(const Context& ctx, const App& app, const GatewayOptions& options) {
  system::System facts = system::detect(ctx, app.Home);
  if (auto s = ctx.check(); !s) return fail(s.error());
  if (auto s = system::requireMac(facts); !s) return fail(coded("unsupported_mac", s.error().text()));
  if (gib(facts.MemoryBytes) < options.KVGB + 2) {
    return fail(Error("KV budget leaves too little system memory; lower --kv-gb"));
  }
  return static_cast<std::int64_t>(facts.MemoryBytes) - (std::int64_t(2) << 30);
}

}  // namespace

Result<void> superviseGateway(const Context& ctx, const App& app, const GatewayOptions& options,
                              const std::function<void()>& starting,
                              const std::function<void(const std::string&)>& warn) {
  auto lock = platform::lockFile(app.path("server.lock"));
  if (!lock) return fail(lock.error());
  auto socket = socketPath(app);
  if (!socket) return fail(socket.error());
  auto key = checkGatewayOptions(options);
  if (!key) return fail(key.error());
  auto budget = gatewayBudget(ctx, app, options);
  if (!budget) return fail(budget.error());
  auto listener = platform::listenTCP(options.Host, options.Port, 1024);
  if (!listener) {
    if (errnoOf(listener.error()) == EADDRINUSE) {
      return fail(codedf("port_in_use", "port %d is in use; choose --port", options.Port));
    }
    return fail(listener.error());
  }
  auto control = SocketFile::listen(*socket);
  if (!control) return fail(control.error());

  ServerState state;
  state.stop = ctx.child();
  StopOnExit stopOnExit{state};
  {
    std::lock_guard guard(state.mu);
    state.status.Running = true;
    state.status.Ready = true;
    state.status.Endpoint = gatewayEndpoint(options);
    state.status.Started = std::chrono::system_clock::now();
    state.status.Gateway = std::vector<std::string>{};
  }
  const ConnectionCapacity capacity = connectionCapacity(options);
  if (!capacity.warning.empty() && warn) warn(capacity.warning);
  auto gateway = Gateway::start(state.stop, app, options, *key, listener->get(), *budget, capacity);
  if (!gateway) return fail(gateway.error());
  {
    std::lock_guard guard(state.mu);
    Gateway* g = gateway->get();
    state.refresh = [g](Status& s) {
      std::vector<std::string> names;
      for (const auto& l : g->loaded()) names.push_back(l.name);
      s.Gateway = std::move(names);
    };
    state.details = [g] { return g->details(); };
  }
  auto server = ControlServer::start(control->descriptor(), state);
  if (!server) return fail(server.error());
  if (starting) starting();
  (void)state.stop.sleep(std::chrono::hours(24 * 365 * 100));
  {
    std::lock_guard guard(state.mu);
    state.refresh = nullptr;
    state.details = nullptr;
  }
  // The socket keeps answering "running" until every engine is gone.
  gateway->reset();
  return {};
}

Result<void> superviseFile(const Context& ctx, const App& app, const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(parsed.error());
  if (auto g = parsed->find("gateway"); g != parsed->end() && g->is_object()) {
    auto options = gatewayOptionsFromJSON(*g);
    if (!options) return fail(options.error());
    return superviseGateway(ctx, app, *options, {});
  }
  auto spec = serveSpecFromJSON(*parsed);
  if (!spec) return fail(spec.error());
  return supervise(ctx, app, *spec);
}

}  // namespace tarvinel::server
