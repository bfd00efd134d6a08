#include "cli/server_commands.h"

#include <cmath>
#include <memory>
#include <ostream>

#include "core/json.h"
#include "core/text.h"
#include "server/control.h"
#include "server/serve.h"
#include "server/supervisor.h"
#include "server/spec.h"

namespace tarvinel::cli {

namespace {

struct ServeFlags {
  int port = server::kDefaultPort;
  int context = server::kDefaultContext;
  int batch = server::kDefaultBatch;
  double kvGB = server::kDefaultKVGB;
  bool detach = false;
};

// serve: the server in this process, or the launch agent's job.
void addServe(Command& root, const App& app, Streams& streams) {
  auto serveFlags = std::make_shared<ServeFlags>();
  root.add("serve MODEL", "Serve a registered model on localhost", exactArgs(1),
           [&app, &streams, f = serveFlags](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             auto announce = [&] {
               streams.out << strprintf("Starting %s at http://127.0.0.1:%d/v1 \u2014 Ctrl-C to stop\n", args[0], f->port);
               streams.out.flush();
             };
             if (auto s = server::serve(ctx, app, args[0], f->port, f->context, f->batch, f->detach, f->kvGB, announce);
                 !s) {
               return s;
             }
             if (f->detach) {
               streams.out << strprintf("Server starting at http://127.0.0.1:%d/v1\nUse tarvinel status or tarvinel logs.\n",
                                        f->port);
             }
             return {};
           })
      .flag("--port", serveFlags->port, "Local API port")
      .flag("--context", serveFlags->context, "Maximum context tokens")
      .flag("--batch", serveFlags->batch, "Maximum concurrent requests")
      .flag("--kv-gb", serveFlags->kvGB, "KV cache budget in GiB")
      .flag("--detach", serveFlags->detach, "Run under the current user's launchd session")
      .completeModelNames();
}

// status, stop and logs: the server as a client sees it.
void addServerClient(Command& root, const App& app, Streams& streams) {
  auto statusJSON = std::make_shared<bool>(false);
  root.add("status", "Show the managed server", noArgs(),
           [&app, &streams, statusJSON](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             server::Status s = server::currentStatus(ctx, app);
             if (*statusJSON) return printJSON(streams.out, server::toJSON(s));
             if (!s.Running) {
               streams.out << "Stopped\n";
               if (s.OrphanPID != 0) {
                 streams.err << strprintf("An engine of an earlier server is still running (pid %d); tarvinel stop ends it.\n",
                                          s.OrphanPID);
               }
               return {};
             }
             auto up = s.Started ? std::chrono::system_clock::now() - *s.Started : std::chrono::system_clock::duration{};
             auto seconds = std::chrono::seconds(std::llround(std::chrono::duration<double>(up).count()));
             streams.out << strprintf("%s %s at %s (uptime %s)\n", s.Ready ? "Serving" : "Loading", escapeControls(s.Model), escapeControls(s.Endpoint),
                                      formatDuration(seconds));
             return {};
           })
      .flag("--json", *statusJSON, "Print JSON");

  root.add("stop", "Gracefully stop this user's managed server", noArgs(),
           [&app](const Context& ctx, const std::vector<std::string>&) -> Result<void> { return server::Stop(ctx, app); });

  auto follow = std::make_shared<bool>(false);
  root.add("logs", "Read server logs", noArgs(),
           [&app, &streams, follow](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             auto found = server::Logs(ctx, app, streams.out, *follow);
             if (!found) return fail(found.error());
             if (!*found) {
               streams.out << "No server logs yet.\n";
               streams.out.flush();
             }
             return {};
           })
      .flag("-f,--follow", *follow, "Follow new log output");
}

}  // namespace

void addServerCommands(Command& root, const App& app, Streams& streams) {
  addServe(root, app, streams);
  addServerClient(root, app, streams);
  root.add("__supervise SPEC", "", exactArgs(1),
           [&app](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             return server::superviseFile(ctx, app, args[0]);
           })
      .hide();
}

}  // namespace tarvinel::cli
