#include "server/engine_record.h"

#include <signal.h>

#include <algorithm>
#include <iterator>

#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "server/engine_process.h"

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

Result<void> recordEngines(const App& app, const std::vector<int>& pids) {
  Json engines = Json::array();
  for (int pid : pids) {
    if (auto mark = platform::processStartMark(pid)) engines.push_back(Json{{"pid", pid}, {"start", *mark}});
  }
  if (engines.empty()) {
    forgetEngine(app);
    return {};
  }
  return platform::atomicJSON(app.path(kRecord), Json{{"engines", engines}});
}

void forgetEngine(const App& app) { (void)platform::removeFile(app.path(kRecord)); }

namespace {

struct EngineRecord {
  int pid = 0;
  std::string mark;
};

EngineRecord engineFromJSON(const Json& j) {
  EngineRecord r;
  if (!j.is_object()) return r;
  if (auto p = j.find("pid"); p != j.end() && p->is_number_integer()) r.pid = p->get<int>();
  if (auto m = jsonString(j, "start"); m) r.mark = *m;
  return r;
}

// The recorded engines, when the record can be read: one served model's ({"pid", "start"}) or
// the gateway's ({"engines": [...]}). A live engine is one whose process still has the recorded
// start mark.
std::optional<std::vector<EngineRecord>> readEngineRecord(const App& app) {
  auto text = platform::readFile(app.path(kRecord));
  if (!text) return std::nullopt;
  auto record = parseJSON(*text);
  std::vector<EngineRecord> out;
  if (!record || !record->is_object()) return out;
  if (auto list = record->find("engines"); list != record->end() && list->is_array()) {
    for (const auto& e : *list) out.push_back(engineFromJSON(e));
  } else {
    out.push_back(engineFromJSON(*record));
  }
  return out;
}

bool alive(const EngineRecord& r) {
  return r.pid > 0 && !r.mark.empty() && platform::processStartMark(r.pid) == r.mark;
}

}  // namespace

std::optional<int> orphanedEngine(const App& app) {
  auto record = readEngineRecord(app);
  if (!record) return std::nullopt;
  auto live = std::find_if(record->begin(), record->end(), alive);
  if (live == record->end()) return std::nullopt;
  // A live supervisor holds the lock for its whole life; its engine is no orphan. The lock is
  // taken only for this look, and only when a recorded engine runs.
  auto lock = platform::lockFile(app.path("server.lock"));
  if (!lock) return std::nullopt;
  return live->pid;
}

Result<bool> endOrphanedEngine(const Context& ctx, const App& app) {
  const std::string path = app.path(kRecord);
  if (!platform::exists(path)) return false;
  // A live supervisor holds the lock for its whole life; its engine is its own business.
  auto lock = platform::lockFile(app.path("server.lock"));
  if (!lock) return false;
  auto record = readEngineRecord(app);
  if (!record) return false;
  std::vector<EngineRecord> live;
  std::copy_if(record->begin(), record->end(), std::back_inserter(live), alive);
  // All of them at once, so that the grace period is not spent once per engine.
  for (const auto& e : live) platform::signalProcess(e.pid, SIGTERM);
  const auto grace = Clock::now() + engineStopGrace();
  for (const auto& e : live) {
    if (!endsWithin(ctx, e.pid, e.mark, std::max<Clock::duration>(grace - Clock::now(), Clock::duration(0)))) {
      if (auto s = ctx.check(); !s) return fail(s.error());
      if (platform::processStartMark(e.pid) == e.mark) platform::signalProcess(e.pid, SIGKILL);
      (void)endsWithin(ctx, e.pid, e.mark, 2s);
    }
  }
  forgetEngine(app);
  return !live.empty();
}

}  // namespace tarvinel::server
