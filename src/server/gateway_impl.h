// The gateway as its files share it: the loop, the listener, the table of connections, the
// engine side, the pool and the registry. Touched on the loop's thread unless a member says
// otherwise.
#pragma once

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "server/asio_types.h"
#include "server/engine_pool.h"
#include "server/gateway.h"
#include "server/metrics.h"
#include "server/ollama_pull.h"
#include "server/registry_watch.h"
#include "server/upstream.h"

namespace tarvinel::server {

struct Connection;

// The gateway runs on one thread of its own: the listener, every client connection and every
// request to an engine (Upstream, on the same loop). The engine pool and the registry's watch
// answer from their own threads, and their answers are posted to the loop; a free slot is
// answered at once.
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
  // Pulls through the Ollama API, each on a thread of its own, their news posted to the loop.
  std::unique_ptr<ollama::PullThreads> pulls = std::make_unique<ollama::PullThreads>();
  Metrics metrics;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Every open connection, from its accept to its close: the table owns it.
  std::map<Connection*, std::shared_ptr<Connection>> connections;
  std::size_t maxConnections = 4096;
  // Listening on loopback: its port, which a request's Host must name if it names one, and this
  // Mac's host name. 0 beyond loopback, where no Host is refused.
  int loopbackPort = 0;
  std::string ownName;
  bool accepting = false;
  bool stopping = false;
  // Exchanges not Done yet, from any thread: the stop waits for them.
  std::atomic<int> busy{0};
  // server.log: what the gateway did with its engines, one line each; from any thread.
  std::mutex logMu;
  std::optional<platform::File> log;
  // Test builds only: requests to these paths throw while handled, or once their stream's head
  // has gone, so that the tests can see what a failing handler leaves.
  std::string throwOnRequest, throwMidStream;
  // Test builds only: each exchange's phases, a line each, when TARVINEL_TEST_PHASE_LOG names a
  // file.
  std::optional<platform::File> phaseLog;
  void notePhases(const std::string& line);
  std::optional<Timer> sweepTimer;
  // The options of Ollama's requests that engines take only when they start, by model, once
  // each has been named in server.log.
  std::set<std::string> ignoredOptions;
  // A translated stream quiet this long is given its dialect's keep-alive (Anthropic's ping).
  Clock::duration pingEvery = std::chrono::seconds(10);
  // Connections given pieces of an engine's answer in this turn of the engine side: each sends
  // what it got in one write once the turn is over.
  std::vector<std::shared_ptr<Connection>> toFlush;
  // Storage for the next turn's list, left by the last flush.
  std::vector<std::shared_ptr<Connection>> spare;

  Impl(const Context& c, App a, GatewayOptions o, std::string key);
  void note(const std::string& line);
  std::string metricsText();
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

}  // namespace tarvinel::server
