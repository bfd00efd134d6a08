#include "server/engine_record.h"

#include <signal.h>

#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarvinel::server {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRecord = "engine.json";

// Waits until the process is no longer the recorded one, at most the limit.
bool endsWithin(const Context& ctx, int pid, const std::string& mark, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (platform::processStartMark(pid) == mark) {
    if (Clock::now() >= deadline || !ctx.sleep(50ms)) return false;
  }
  return true;
}

}  // namespace

Result<void> recordEngine(const App& app, int pid) {
  auto mark = platform::processStartMark(pid);
  if (!mark) return fail(errorf("engine process %d is not running", pid));
  return platform::atomicJSON(app.path(kRecord), Json{{"pid", pid}, {"start", *mark}});
}

void forgetEngine(const App& app) { (void)platform::removeFile(app.path(kRecord)); }

namespace {

struct EngineRecord {
  int pid = 0;
  std::string mark;
};

// The record, when there is one that can be read; a live engine is one whose process still has
// the recorded start mark.
std::optional<EngineRecord> readEngineRecord(const App& app) {
  auto text = platform::readFile(app.path(kRecord));
  if (!text) return std::nullopt;
  auto record = parseJSON(*text);
  EngineRecord r;
  if (record && record->is_object()) {
    if (auto p = record->find("pid"); p != record->end() && p->is_number_integer()) r.pid = p->get<int>();
    if (auto m = jsonString(*record, "start"); m) r.mark = *m;
  }
  return r;
}

bool alive(const EngineRecord& r) {
  return r.pid > 0 && !r.mark.empty() && platform::processStartMark(r.pid) == r.mark;
}

}  // namespace

std::optional<int> orphanedEngine(const App& app) {
  auto record = readEngineRecord(app);
  if (!record || !alive(*record)) return std::nullopt;
  // A live supervisor holds the lock for its whole life; its engine is no orphan. The lock is
  // taken only for this look, and only when a recorded engine runs.
  auto lock = platform::lockFile(app.path("server.lock"));
  if (!lock) return std::nullopt;
  return record->pid;
}

Result<bool> endOrphanedEngine(const Context& ctx, const App& app) {
  const std::string path = app.path(kRecord);
  if (!platform::exists(path)) return false;
  // A live supervisor holds the lock for its whole life; its engine is its own business.
  auto lock = platform::lockFile(app.path("server.lock"));
  if (!lock) return false;
  auto record = readEngineRecord(app);
  if (!record) return false;
  bool ended = false;
  if (alive(*record)) {
    const int pid = record->pid;
    const std::string& mark = record->mark;
    platform::signalProcess(pid, SIGTERM);
    if (!endsWithin(ctx, pid, mark, 10s)) {
      if (auto s = ctx.check(); !s) return fail(s.error());
      if (platform::processStartMark(pid) == mark) platform::signalProcess(pid, SIGKILL);
      (void)endsWithin(ctx, pid, mark, 2s);
    }
    ended = true;
  }
  forgetEngine(app);
  return ended;
}

}  // namespace tarvinel::server
