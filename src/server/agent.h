// The launch agent: the supervisor as a per-user launchd job, for servers that outlive the
// command that started them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "server/control.h"
#include "server/spec.h"

namespace tarvinel::server {

// The label of the default home's job, the one the desktop app knows.
inline constexpr const char* AgentLabel = "app.tarvinel.engine";

// The launchd label of this home's job. Every home of a user shares the user's launchd domain,
// so each home other than the default one has a label of its own,
// "app.tarvinel.home-<12 hex digits of SHA-256(home)>.engine", and one home's start or stop
// never touches another's job.
std::string agentLabel(const App& app);

// Text escaped for XML: & < > " ' tab newline carriage return as entities, and invalid UTF-8 or
// characters XML does not allow as U+FFFD.
std::string xmlText(std::string_view text);

// The job's property list: eight lines, no newline after the last.
std::string agentPlist(const std::string& label, const std::string& executable, const std::string& home,
                       const std::string& specPath, const std::string& logPath);

std::string agentPlistPath(const App& app);
// Whether this home has a launchd job (its property list exists).
bool ownsAgent(const App& app);
// Boots this home's job out of launchd (5 s limit of its own); nothing to do without one.
Result<void> unloadAgent(const App& app);

// Writes serve.json and the property list, bootstraps the job and waits up to 15 s for its
// supervisor to answer. A start that fails with the job not loaded removes the property list,
// so that the home does not claim a job it has not got.
Result<void> startAgent(const Context& ctx, const App& app, const ServeSpec& spec);
// The same with serve.json's contents given (the gateway's {"gateway": options}) and the port
// its supervisor will listen on.
Result<void> startAgent(const Context& ctx, const App& app, const Json& serveFile, int port);

// Polls every 100 ms until the probe reports a running server. When failure gives a reason (the
// supervisor has said why it gave up) or the limit passes, runs the clean-up and fails, with the
// reason when there is one (or returns the context's error when that ended first).
Result<void> awaitRegisteredAgent(const Context& ctx, const std::function<Status(const Context&)>& probe,
                                  const std::function<void()>& cleanup, Clock::duration limit,
                                  const std::function<std::optional<std::string>()>& failure = {});

}  // namespace tarvinel::server
