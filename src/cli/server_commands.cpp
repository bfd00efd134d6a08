/*
 * Adds the commands that run and watch the server: serve starts it for one model or, with --all,
 * as a gateway for the whole library, and status, ps, stop and logs then reach it through the
 * control functions. Flag values are gathered in ServeFlags and turned into a request or into
 * gateway options when serve runs, so a duration that does not parse fails before anything starts.
 * ps and status both rely on the difference between the two kinds of server. Handlers keep app and
 * streams by reference, so both must outlive the command tree.
 */
#include "cli/server_commands.h"

#include <cmath>
#include <memory>
#include <ostream>

#include "core/json.h"
#include "core/text.h"
#include "server/control.h"
#include "server/serve.h"
#include "server/spec.h"
#include "server/supervisor.h"

namespace tarvinel::cli {

namespace {

// Port, context, batch, cache budget and detach are used in both modes; the fields after all are
// read only for the gateway and have no effect when a single model is served.
struct ServeFlags {
  int port = server::kDefaultPort;
  int context = server::kDefaultContext;
  int batch = server::kDefaultBatch;
  double kvGB = server::kDefaultKVGB;
  bool detach = false;
  // The gateway's.
  bool all = false;
  // Durations stay as text until gatewayOptions parses them, so that an error can name the flag it
  // came from.
  std::string keepAlive = "5m";
  int maxLoaded = 0;
  int parallel = 4;
  int queue = 64;
  std::string loadTimeout = "2m";
  std::string headTimeout = "30s";
  std::string idleTimeout = "5m";
  int maxConnections = 0;
  std::string host = "127.0.0.1";
  std::string apiKeyFile;
  std::vector<std::string> corsOrigins;
};

// Stops at the first duration that does not parse, in the order keep-alive, load, head, idle, and
// then returns the error without the partly filled options. Numbers, host, key file and origins
// are copied as given.
Result<server::GatewayOptions> gatewayOptions(const ServeFlags& f) {
  server::GatewayOptions o;
  o.Host = f.host;
  o.Port = f.port;
  // parseKeepAlive takes a JSON value, so the flag's text is wrapped as one: "5m" and "-1" both
  // arrive as JSON strings and not as numbers.
  auto keep = server::parseKeepAlive(Json(f.keepAlive));
  if (!keep) return fail(wrap("--keep-alive", keep.error()));
  o.KeepAlive = *keep;
  auto load = server::parseDuration(f.loadTimeout);
  if (!load) return fail(wrap("--load-timeout", load.error()));
  o.LoadTimeout = *load;
  auto head = server::parseDuration(f.headTimeout);
  if (!head) return fail(wrap("--head-timeout", head.error()));
  o.HeadTimeout = *head;
  auto idle = server::parseDuration(f.idleTimeout);
  if (!idle) return fail(wrap("--idle-timeout", idle.error()));
  o.IdleTimeout = *idle;
  // 0 means not set: copying it would replace the default that GatewayOptions already holds.
  if (f.maxConnections != 0) o.MaxConnections = f.maxConnections;
  o.MaxLoaded = f.maxLoaded;
  o.Parallel = f.parallel;
  o.Queue = f.queue;
  o.APIKeyFile = f.apiKeyFile;
  o.CORSOrigins = f.corsOrigins;
  o.Context = f.context;
  o.Batch = f.batch;
  o.KVGB = f.kvGB;
  return o;
}

// serve --all: the gateway in this process.
Result<void> serveAll(const Context& ctx, const App& app, Streams& streams, const ServeFlags& f) {
  auto options = gatewayOptions(f);
  if (!options) return fail(options.error());
  // Borrows options, which must therefore stay in scope until server::serveAll returns. The flush
  // matters because a foreground server holds this process, and a line sent to a pipe would
  // otherwise wait in the buffer.
  auto announce = [&] {
    streams.out << strprintf("Serving the library on demand at %s \u2014 Ctrl-C to stop\n",
                             server::gatewayEndpoint(*options));
    streams.out.flush();
  };
  auto warn = [&](const std::string& line) {
    // Goes to standard error, apart from the output a script may be reading, and is flushed so
    // that it shows while the server runs.
    streams.err << line << "\n";
    streams.err.flush();
  };
  if (auto s = server::serveAll(ctx, app, *options, f.detach, announce, warn); !s) return s;
  // Reached once the call has returned without an error. Only a detached start needs this text, as
  // the gateway then goes on outside this process.
  if (f.detach) {
    streams.out << strprintf(
        "Serving the library on demand at %s\nUse tarvinel status, tarvinel ps or tarvinel logs.\n",
        server::gatewayEndpoint(*options));
  }
  return {};
}

// serve: the server in this process, or the launch agent's job.
void addServe(Command& root, const App& app, Streams& streams) {
  auto serveFlags = std::make_shared<ServeFlags>();
  // maxArgs(1) lets serve --all through without a name; the handler then refuses a name given with
  // --all and asks for exactly one without it.
  root.add("serve MODEL", "Serve a registered model on localhost", maxArgs(1),
           [&app, &streams, f = serveFlags](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             if (f->all) {
               if (!args.empty()) return fail(Error("--all serves every registered model; give no model name"));
               return serveAll(ctx, app, streams, *f);
             }
             // Without a name this reads "accepts 1 arg(s), received 0".
             if (args.size() != 1) return fail(errorf("accepts %d arg(s), received %d", 1, args.size()));
             auto announce = [&] {
               streams.out << strprintf("Starting %s at http://127.0.0.1:%d/v1 \u2014 Ctrl-C to stop\n", args[0],
                                        f->port);
               streams.out.flush();
             };
             // Filled by position, so the values must keep the order of ServeRequest's fields.
             // Port, context and batch are ints here, and the compiler would not notice two of
             // them swapped.
             server::ServeRequest request{args[0], f->port, f->context, f->batch, f->kvGB, f->detach};
             if (auto s = server::serve(ctx, app, request, announce); !s) return s;
             if (f->detach) {
               streams.out << strprintf(
                   "Server starting at http://127.0.0.1:%d/v1\nUse tarvinel status or tarvinel logs.\n", f->port);
             }
             return {};
           })
      .flag("--port", serveFlags->port, "Local API port")
      .flag("--context", serveFlags->context, "Maximum context tokens")
      .flag("--batch", serveFlags->batch, "Maximum concurrent requests")
      .flag("--kv-gb", serveFlags->kvGB, "KV cache budget in GiB")
      .flag("--detach", serveFlags->detach, "Run under the current user's launchd session")
      .flag("--all", serveFlags->all, "Serve every registered model, each loaded when a request names it")
      .flag("--keep-alive", serveFlags->keepAlive,
            "With --all: how long an engine stays after its last request (30s, 5m, 1h; 0 at once, -1 never)")
      .flag("--max-loaded", serveFlags->maxLoaded, "With --all: most engines at once (0: as memory allows)")
      .flag("--parallel", serveFlags->parallel, "With --all: most requests in flight per engine")
      .flag("--queue", serveFlags->queue, "With --all: most requests waiting per model")
      .flag("--load-timeout", serveFlags->loadTimeout, "With --all: how long a request waits for its model to load")
      .flag("--head-timeout", serveFlags->headTimeout,
            "With --all: how long a client may take to send a whole request (then 408)")
      .flag("--idle-timeout", serveFlags->idleTimeout,
            "With --all: how long a connection may stay silent between requests")
      .flag("--max-connections", serveFlags->maxConnections,
            "With --all: most client connections at once (0: 4096, as the open-file limit allows)")
      .flag("--host", serveFlags->host,
            "With --all: the address to listen on (beyond this machine only with --api-key-file)")
      .flag("--api-key-file", serveFlags->apiKeyFile,
            "With --all: a file (mode 0600) holding the key requests must bear")
      .flag("--cors-origin", serveFlags->corsOrigins,
            "With --all: a web origin whose pages may call it, or a prefix ending in * (repeatable)")
      .completeModelNames();
}

// ps: the engines the gateway has loaded.
void addPs(Command& root, const App& app, Streams& streams) {
  auto psJSON = std::make_shared<bool>(false);
  root.add("ps", "List the models the gateway has loaded", noArgs(),
           [&app, &streams, psJSON](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             // Three outcomes are told apart below: an error, no value when no gateway answers,
             // and an array, which is empty when the gateway runs with nothing loaded.
             auto listed = server::Processes(ctx, app);
             if (!listed) return fail(listed.error());
             // No gateway and a gateway without models both print [], so a script gets an array
             // either way.
             if (*psJSON) return printJSON(streams.out, listed->value_or(Json::array()));
             if (!*listed) {
               // A server of one model answers no ps: say what it serves instead.
               server::Status s = server::currentStatus(ctx, app);
               // Running without Gateway set means a server of one model. If its name is not known
               // the sentence could not be filled in, and the general answer below is given.
               if (s.Running && !s.Gateway && !s.Model.empty()) {
                 streams.out << strprintf(
                     "%s is served on its own at %s; ps lists the models of tarvinel serve --all.\n",
                     escapeControls(s.Model), s.Endpoint);
                 return {};
               }
               streams.out << "The gateway is not running; tarvinel serve --all starts it.\n";
               return {};
             }
             if ((*listed)->empty()) {
               streams.out << "No models are loaded.\n";
               return {};
             }
             // The widths must match those of the rows below, or the headings drift from their
             // columns; longer text pushes its row to the right and is not cut.
             streams.out << strprintf("%-28s %-10s %-9s %-6s %-9s %s\n", "NAME", "ESTIMATE", "IN FLIGHT", "QUEUED",
                                      "IDLE FOR", "UNLOADS IN");
             // A value that is not a number, such as null, shows as a dash, which keeps "no time
             // known" apart from 0 seconds.
             auto seconds = [](const Json& v) {
               return v.is_number() ? formatDuration(std::chrono::seconds(v.get<std::int64_t>()))
                                    : std::string("\u2014");
             };
             for (const auto& m : **listed) {
               // An entry without a true ready counts as loading, and its idle time is not read.
               // unloads_in_seconds below is read with [] for each row, so that key has to be
               // there even when it holds null.
               std::string idle = m.value("ready", false) ? seconds(m["idle_seconds"]) : "loading";
               // A missing name, estimate or count falls back to empty text or 0. The divisor is 2
               // to the power 30, so 1610612736 bytes print as 1.50 GiB.
               streams.out << strprintf("%-28s %-10s %-9d %-6d %-9s %s\n", escapeControls(m.value("name", "")),
                                        strprintf("%.2f GiB", m.value("estimate_bytes", 0.0) / 1073741824.0),
                                        m.value("in_flight", 0), m.value("queued", 0), idle,
                                        seconds(m["unloads_in_seconds"]));
             }
             return {};
           })
      .flag("--json", *psJSON, "Print JSON");
}

// status, stop and logs: the server as a client sees it.
void addServerClient(Command& root, const App& app, Streams& streams) {
  auto statusJSON = std::make_shared<bool>(false);
  root.add("status", "Show the managed server", noArgs(),
           [&app, &streams, statusJSON](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             // The call yields a state and no error, so status succeeds even when the answer is
             // Stopped; a script has to read the output and not the exit status.
             server::Status s = server::currentStatus(ctx, app);
             if (*statusJSON) return printJSON(streams.out, server::toJSON(s));
             if (!s.Running) {
               streams.out << "Stopped\n";
               // The note goes to standard error, so standard output stays the single word
               // Stopped.
               if (s.OrphanPID != 0) {
                 streams.err << strprintf(
                     "An engine of an earlier server is still running (pid %d); tarvinel stop ends it.\n", s.OrphanPID);
               }
               return {};
             }
             // Tested before the lines about a single model, since a gateway is described by how
             // many models it has loaded and not by one name.
             if (s.Gateway) {
               streams.out << strprintf("Serving the library on demand at %s (%d loaded)\n", escapeControls(s.Endpoint),
                                        s.Gateway->size());
               return {};
             }
             // A server whose start time is not known shows an uptime of zero, as reading the
             // empty value would be invalid.
             auto up =
                 s.Started ? std::chrono::system_clock::now() - *s.Started : std::chrono::system_clock::duration{};
             // Rounded to the nearest second and not cut off: 59.6 seconds become 60.
             auto seconds = std::chrono::seconds(std::llround(std::chrono::duration<double>(up).count()));
             streams.out << strprintf("%s %s at %s (uptime %s)\n", s.Ready ? "Serving" : "Loading",
                                      escapeControls(s.Model), escapeControls(s.Endpoint), formatDuration(seconds));
             return {};
           })
      .flag("--json", *statusJSON, "Print JSON");

  root.add(
      "stop", "Gracefully stop this user's managed server", noArgs(),
      [&app](const Context& ctx, const std::vector<std::string>&) -> Result<void> { return server::Stop(ctx, app); });

  auto follow = std::make_shared<bool>(false);
  auto logModel = std::make_shared<std::string>();
  root.add("logs", "Read server logs", noArgs(),
           [&app, &streams, follow, logModel](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             // Logs writes to streams.out itself; what comes back is whether there was a log to
             // read. Without --model the model name it gets is empty.
             auto found = server::Logs(ctx, app, streams.out, *follow, *logModel, streams.stdoutIsTerminal);
             if (!found) return fail(found.error());
             // Having no log is a normal state, so it gets a sentence and the command succeeds.
             if (!*found) {
               streams.out << "No server logs yet.\n";
               streams.out.flush();
             }
             return {};
           })
      .flag("-f,--follow", *follow, "Follow new log output")
      .flag("--model", *logModel, "The log of the gateway's engine for that model");
}

}  // namespace

void addServerCommands(Command& root, const App& app, Streams& streams) {
  addServe(root, app, streams);
  addServerClient(root, app, streams);
  addPs(root, app, streams);
  // An internal command that runs the supervisor in this process on the file named by its
  // argument. Its help text is empty because hide() marks it as not meant for people.
  root.add("__supervise SPEC", "", exactArgs(1),
           [&app](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             return server::superviseFile(ctx, app, args[0]);
           })
      .hide();
}

}  // namespace tarvinel::cli
