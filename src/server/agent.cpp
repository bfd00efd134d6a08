/*
 * Runs the server as a launchd job of the current user, with a label of its own for each home.
 * startAgent writes serve.json and a property list, has launchctl load the job, and
 * awaitRegisteredAgent polls until the server runs, manager.log shows an error or the time is up.
 * The property list also marks that this home has a job: ownsAgent looks for it and unloadAgent
 * does nothing without it, so it has to outlive the job.
 */
#include "server/agent.h"

#include <utf8proc.h>

#include "core/text.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/macos.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "platform/user.h"

namespace tarvinel::server {

namespace {

using namespace std::chrono_literals;

// XML 1.0 admits no other characters, not even as numeric references, so xmlText must replace them
// instead of escaping them: 0x0B and 0xFFFE fail here, 0x09 passes.
bool allowedInXML(utf8proc_int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string xmlText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t r = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &r);
    // An invalid byte is stepped over alone: "a", the byte FF and "<" give "a", one U+FFFD and
    // "&lt;". A valid character that XML does not admit is replaced whole, by one U+FFFD.
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n <= 0 || !allowedInXML(r)) {
      out += "\xEF\xBF\xBD";
    } else {
      switch (r) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        // As a plain character, a parser would turn it into a newline.
        case '\r': out += "&#xD;"; break;
        default: out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

std::string agentLabel(const App& app) {
  if (auto home = app.defaultHome(); home && *home == app.Home) return AgentLabel;
  // Derived from the home's path alone, so a later run finds the same job again, and two homes can
  // have theirs side by side.
  return "app.tarvinel.home-" + platform::sha256Hex(app.Home).substr(0, 12) + ".engine";
}

// The label goes in unescaped, so it must hold no XML markup characters. RunAtLoad starts the job
// as soon as it is loaded; with KeepAlive false, launchd does not restart it when it ends. The
// home is passed as a variable because the job does not inherit the environment of the shell.
std::string agentPlist(const std::string& label, const std::string& executable, const std::string& home,
                       const std::string& specPath, const std::string& logPath) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
         "<plist version=\"1.0\"><dict>\n" + "<key>Label</key><string>" + label +
         "</string><key>ProgramArguments</key><array><string>" + xmlText(executable) +
         "</string><string>__supervise</string><string>" + xmlText(specPath) + "</string></array>\n" +
         "<key>EnvironmentVariables</key><dict><key>TARVINEL_HOME</key><string>" + xmlText(home) +
         "</string></dict>\n" + "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n" +
         "<key>StandardOutPath</key><string>" + xmlText(logPath) + "</string><key>StandardErrorPath</key><string>" +
         xmlText(logPath) + "</string>\n" + "</dict></plist>";
}

std::string agentPlistPath(const App& app) { return app.path(agentLabel(app) + ".plist"); }

bool ownsAgent(const App& app) { return platform::exists(agentPlistPath(app)); }

Result<void> unloadAgent(const App& app) {
  if (!ownsAgent(app)) return {};
  // For user 501 the target is "gui/501/" and the label. The property list is left in place;
  // removing it is up to the caller.
  auto r = platform::runMacTool(Context().withTimeout(5s), "/bin/launchctl",
                                {"bootout", strprintf("gui/%d/%s", platform::userID(), agentLabel(app))});
  if (!r) return fail(r.error());
  if (!r->ok())
    return fail(errorf("launchctl bootout: %s", r->termSignal ? "killed" : strprintf("exit status %d", r->exitCode)));
  return {};
}

// The probe comes first in each round, so a running server wins over an error line, and even a
// limit of 0 gets one probe. cleanup runs for a reported reason or a timeout.
Result<void> awaitRegisteredAgent(const Context& ctx, const std::function<Status(const Context&)>& probe,
                                  const std::function<void()>& cleanup, Clock::duration limit,
                                  const std::function<std::optional<std::string>()>& failure) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (probe(ctx).Running) return {};
    std::optional<std::string> reason = failure ? failure() : std::nullopt;
    if (reason || Clock::now() >= deadline) {
      // A cancellation is returned before cleanup, which would unload the job.
      if (auto s = ctx.check(); !s) return s;
      cleanup();
      if (reason) return fail(errorf("server did not start: %s", *reason));
      return fail(Error("server did not start; see tarvinel logs and manager.log"));
    }
    if (auto s = ctx.sleep(100ms); !s) return s;
  }
}

namespace {

// The first error line ("tarvinel: …") the supervisor wrote to manager.log past offset: why the
// job that launchd started gave up.
std::optional<std::string> supervisorFailure(const std::string& log, std::int64_t offset) {
  // A log that cannot be read gives no reason, and the wait goes on to its deadline.
  auto file = platform::File::openRegular(log);
  if (!file) return std::nullopt;
  std::string text(16384, '\0');
  auto n = file->readAt(text.data(), text.size(), offset);
  if (!n) return std::nullopt;
  text.resize(*n);
  for (const auto& line : split(text, '\n')) {
    // The prefix has 10 characters, so "tarvinel: no model" gives "no model".
    if (line.starts_with("tarvinel: ")) return line.substr(10);
  }
  return std::nullopt;
}

}  // namespace

Result<void> startAgent(const Context& ctx, const App& app, const ServeSpec& spec) {
  return startAgent(ctx, app, toJSON(spec), spec.Port);
}

Result<void> startAgent(const Context& ctx, const App& app, const Json& serveFile, int port) {
  // Held until the function returns, through the wait as well, so the check for a running server
  // and the launch belong together.
  auto lock = platform::lockFile(app.path("launch.lock"));
  if (!lock) return fail(lock.error());
  if (currentStatus(ctx, app).Running) {
    return fail(coded("already_running", "a managed server is already running; use tarvinel stop first"));
  }
  // A port that is already taken fails now, not after launchd's job has tried and given up.
  if (!platform::loopbackPortFree(port)) {
    return fail(codedf("port_in_use", "port %d is in use; choose --port", port));
  }
  (void)unloadAgent(app);
  std::string specPath = app.path("serve.json");
  if (auto s = platform::atomicJSON(specPath, serveFile); !s) return s;
  auto exe = platform::executablePath();
  if (!exe) return fail(Error("cannot find executable path"));
  auto resolved = platform::resolveSymlinks(*exe);
  if (!resolved) return fail(resolved.error());
  std::string plist = agentPlistPath(app);
  if (auto s = platform::atomicWrite(
          plist, agentPlist(agentLabel(app), *resolved, app.Home, specPath, app.path("manager.log")), 0600);
      !s) {
    return s;
  }
  auto forget = [&plist] { (void)platform::removeFile(plist); };
  const std::string managerLog = app.path("manager.log");
  std::int64_t logStart = 0;
  // The log's size before the launch: supervisorFailure reads from there, so errors of earlier
  // runs are not taken for this one's. Without a log it starts at 0.
  if (auto info = platform::fileInfo(managerLog); info) logStart = info->size;
  platform::ProcessSpec bootstrap;
  bootstrap.path = platform::macToolPath("/bin/launchctl");
  bootstrap.args = {"bootstrap", strprintf("gui/%d", platform::userID()), plist};
  bootstrap.captureStderr = true;
  auto r = platform::runProcess(ctx, bootstrap);
  if (!r || !r->ok()) {
    // No job was loaded, so the property list must go, or ownsAgent would still say there is one.
    forget();
    if (!r) return fail(errorf("launchd could not start Tarvinel: %s", r.error().text()));
    return fail(errorf("launchd could not start Tarvinel: %s", std::string(trimSpace(r->out + r->err))));
  }
  // A cancelled wait leaves the job loaded, and so its property list.
  return awaitRegisteredAgent(
      ctx, [&app](const Context& c) { return currentStatus(c, app); },
      [&app, &forget] {
        (void)unloadAgent(app);
        // Only after unloadAgent, which would find nothing to unload once the property list is
        // gone.
        forget();
      },
      15s, [&] { return supervisorFailure(managerLog, logStart); });
}

}  // namespace tarvinel::server
