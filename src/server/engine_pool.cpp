#include "server/engine_pool.h"

#include <algorithm>

#include "core/text.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "server/engine_record.h"

namespace tarvinel::server {

namespace {

// The manager sleeps until the next thing falls due (a keep-alive runs out, a waiting request's
// load timeout passes) or it is told that something changed; at most this long, so that a
// change it was not told of is still seen.
constexpr auto kLongestSleep = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::milliseconds(200);

// The last line the engine wrote to its log since offset, for the reason a load failed.
std::string lastLogLine(const std::string& path, std::int64_t offset) {
  auto log = platform::File::openRegular(path);
  if (!log) return {};
  auto size = log->size();
  if (!size || *size <= offset) return {};
  std::int64_t from = std::max(offset, *size - 4096);
  std::string text(static_cast<std::size_t>(*size - from), '\0');
  auto n = log->readAt(text.data(), text.size(), from);
  text.resize(n ? *n : 0);
  auto lines = split(std::string(trimSpace(text)), '\n');
  return lines.empty() ? std::string() : std::string(trimSpace(lines.back()));
}

}  // namespace

struct EnginePool::Slot {
  tarvinel::Model model;
  enum class State { Pending, Loading, Ready } state = State::Pending;
  int port = 0;
  std::unique_ptr<EngineProcess> engine;
  std::int64_t estimate = 0;
  int inFlight = 0;
  struct Waiter {
    std::uint64_t ticket = 0;
    Clock::time_point deadline;
    SlotAnswer answer;
  };
  std::deque<Waiter> queue;
  Clock::time_point lastUsed;
  std::optional<Clock::duration> keepAlive;
  // Why the model is not loading though requests wait: it does not fit beside the busy ones,
  // or it waits for evicted engines to be gone (its requests' load timeouts start after that).
  bool waitingForMemory = false;
  bool waitingForLeaving = false;
  // The model left the registry: its engine stops once the requests it answers end.
  bool removed = false;

  bool idle() const { return state == State::Ready && inFlight == 0 && queue.empty(); }
  // A request may go to the engine now: it is ready, has a slot free and nobody waits before it.
  bool free(int parallel) const { return state == State::Ready && inFlight < parallel && queue.empty(); }
  bool holdsMemory() const { return state != State::Pending; }
};

EnginePool::EnginePool(const Context& ctx, App app, GatewayOptions options, std::int64_t budget, PoolEvents events)
    : ctx_(ctx.child()),
      app_(std::move(app)),
      options_(std::move(options)),
      budget_(budget),
      events_(std::move(events)) {
  manager_ = std::thread([this] { run(); });
}

EnginePool::~EnginePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake();
  }
  ctx_.cancel();
  manager_.join();
  for (auto& t : loaders_) t.join();
  Answers out;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, slot] : slots_) {
      failQueue(*slot, coded("load_failed", "the gateway is stopping"), out);
      if (slot->engine) unload(*slot, "stopped");
    }
  }
  for (auto& [answer, result] : out) answer(std::move(result));
  for (auto& l : leaving_) l.thread.join();
  forgetEngine(app_);
}

std::uint64_t EnginePool::acquire(const tarvinel::Model& model, std::int64_t estimate,
                                  std::optional<std::optional<Clock::duration>> keepAlive, SlotAnswer answer) {
  std::unique_lock lock(mu_);
  auto& owned = slots_[model.Name];
  if (!owned) {
    owned = std::make_unique<Slot>();
    owned->keepAlive = options_.KeepAlive;
  }
  Slot& slot = *owned;
  slot.removed = false;
  if (!slot.holdsMemory()) {
    // What loads next is the registry's as the caller read it; a running engine keeps what it
    // was counted at.
    slot.model = model;
    slot.estimate = estimate;
  }
  if (draining_) {
    Error why = *draining_;
    lock.unlock();
    answer(fail(why));
    return 0;
  }
  if (keepAlive) slot.keepAlive = *keepAlive;
  if (slot.free(options_.Parallel)) {
    ++slot.inFlight;
    int port = slot.port;
    lock.unlock();
    answer(port);
    return 0;
  }
  if (static_cast<int>(slot.queue.size()) >= options_.Queue) {
    lock.unlock();
    answer(fail(codedf("queue_full", "too many requests are waiting for %s; try again", model.Name)));
    return 0;
  }
  std::uint64_t ticket = ++tickets_;
  slot.queue.push_back({ticket, Clock::now() + options_.LoadTimeout, std::move(answer)});
  wake();
  return ticket;
}

int EnginePool::tryAcquire(const std::string& model) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(model);
  if (draining_ || it == slots_.end()) return 0;
  Slot& slot = *it->second;
  if (slot.removed || !slot.free(options_.Parallel)) return 0;
  ++slot.inFlight;
  return slot.port;
}

void EnginePool::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  for (auto& [name, slot] : slots_) {
    std::erase_if(slot->queue, [&](const Slot::Waiter& w) { return w.ticket == ticket; });
  }
  wake();
}

void EnginePool::drain(const Error& why) {
  Answers out;
  {
    std::lock_guard lock(mu_);
    draining_ = why;
    for (auto& [name, slot] : slots_) failQueue(*slot, why, out);
  }
  for (auto& [answer, result] : out) answer(std::move(result));
}

void EnginePool::release(const std::string& model, int port) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(model);
  if (it == slots_.end() || it->second->port != port || it->second->inFlight == 0) return;
  Slot& slot = *it->second;
  --slot.inFlight;
  slot.lastUsed = Clock::now();
  // The manager is woken only when the slot matters before it would wake anyway: a request of
  // its model waits for it, or the engine is now idle and either its keep-alive runs out sooner
  // or it may make room for another model's load that waits.
  bool expiresSooner = slot.keepAlive && slot.lastUsed + *slot.keepAlive < plannedWake_;
  if (!slot.queue.empty() || (slot.inFlight == 0 && (expiresSooner || slot.removed || loadWaits()))) wake();
}

std::vector<std::string> EnginePool::forget(const std::vector<std::string>& models) {
  std::lock_guard lock(mu_);
  std::vector<std::string> held;
  for (const auto& name : models) {
    auto it = slots_.find(name);
    if (it == slots_.end()) continue;
    it->second->removed = true;
    held.push_back(name);
  }
  if (!held.empty()) wake();
  return held;
}

std::vector<std::string> EnginePool::models() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(slots_.size());
  for (const auto& [name, _] : slots_) out.push_back(name);
  return out;
}

bool EnginePool::loadWaits() const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [](const auto& s) { return s.second->state == Slot::State::Pending && !s.second->queue.empty(); });
}

std::vector<EnginePool::Loaded> EnginePool::loaded() const {
  std::lock_guard lock(mu_);
  std::vector<Loaded> out;
  for (const auto& [name, slot] : slots_) {
    if (!slot->holdsMemory()) continue;
    Loaded l{name,
             slot->estimate,
             slot->inFlight,
             static_cast<int>(slot->queue.size()),
             slot->state == Slot::State::Ready,
             slot->engine ? slot->engine->pid() : 0,
             {},
             {}};
    if (slot->idle()) {
      l.idleSince = slot->lastUsed;
      if (slot->keepAlive) l.unloadsAt = slot->lastUsed + *slot->keepAlive;
    }
    out.push_back(std::move(l));
  }
  return out;
}

void EnginePool::run() {
  for (;;) {
    Answers out;
    {
      std::unique_lock lock(mu_);
      plannedWake_ = std::min(nextDue(), Clock::now() + kLongestSleep);
      cv_.wait_until(lock, plannedWake_, [&] { return woken_ || stopping_; });
      woken_ = false;
      plannedWake_ = Clock::time_point::min();  // awake: whatever changes is seen by this tick
      if (stopping_) return;
      tick(out);
    }
    for (auto& [answer, result] : out) answer(std::move(result));
  }
}

void EnginePool::wake() {
  woken_ = true;
  cv_.notify_all();
}

// Under the lock: when the next keep-alive runs out or the next waiting request's load timeout
// passes.
Clock::time_point EnginePool::nextDue() const {
  auto next = Clock::time_point::max();
  for (const auto& [name, slot] : slots_) {
    if (slot->state != Slot::State::Ready && !slot->waitingForLeaving && !slot->queue.empty()) {
      next = std::min(next, slot->queue.front().deadline);
    }
    if (slot->idle() && slot->keepAlive) next = std::min(next, slot->lastUsed + *slot->keepAlive);
  }
  return next;
}

void EnginePool::failQueue(Slot& slot, const Error& error, Answers& out) {
  for (auto& w : slot.queue) out.emplace_back(std::move(w.answer), fail(error));
  slot.queue.clear();
}

// Under the lock: engines that exited, requests past their load timeout, free slots handed out,
// idle engines past their keep-alive, and the loads that can start.
void EnginePool::tick(Answers& out) {
  const auto now = Clock::now();
  std::erase_if(leaving_, [](Leaving& l) {
    if (!l.gone) return false;
    l.thread.join();
    return true;
  });
  for (auto& [name, owned] : slots_) {
    Slot& slot = *owned;
    if (slot.state == Slot::State::Ready && slot.engine && slot.engine->exitWithin(Clock::duration(0))) {
      unload(slot, "exited");
    }
    if (slot.removed) {
      failQueue(slot, codedf("model_not_registered", "The model '%s' does not exist.", name), out);
      if (slot.state == Slot::State::Ready && slot.inFlight == 0) unload(slot, "removed");
      continue;  // a load under way finishes first, then goes the same way
    }
    if (slot.state != Slot::State::Ready) {
      while (!slot.waitingForLeaving && !slot.queue.empty() && slot.queue.front().deadline <= now) {
        Error why =
            slot.waitingForMemory
                ? codedf("no_memory", "not enough memory for %s beside the models in use", name)
                : codedf("load_timeout", "%s did not load within %s", name, formatDuration(options_.LoadTimeout));
        out.emplace_back(std::move(slot.queue.front().answer), fail(why));
        slot.queue.pop_front();
      }
      continue;
    }
    while (slot.inFlight < options_.Parallel && !slot.queue.empty()) {
      ++slot.inFlight;
      out.emplace_back(std::move(slot.queue.front().answer), slot.port);
      slot.queue.pop_front();
    }
    if (slot.idle() && slot.keepAlive && now >= slot.lastUsed + *slot.keepAlive) unload(slot, "idle");
  }
  std::erase_if(slots_, [](const auto& s) {
    return s.second->state == Slot::State::Pending && s.second->queue.empty() && s.second->inFlight == 0;
  });
  startLoads(out);
}

void EnginePool::startLoads(Answers& out) {
  for (auto& [name, owned] : slots_) {
    Slot& slot = *owned;
    if (slot.state != Slot::State::Pending || slot.queue.empty()) continue;
    if (slot.estimate > budget_) {
      failQueue(slot,
                codedf("no_memory", "%s needs %s GiB; this Mac has %s GiB for models", name,
                       formatFloatShortest(static_cast<double>(slot.estimate) / 1073741824.0),
                       formatFloatShortest(static_cast<double>(budget_) / 1073741824.0)),
                out);
      continue;
    }
    const Room room = makeRoom(name, slot.estimate);
    slot.waitingForMemory = room == Room::None;
    if (room == Room::AfterLeaving) slot.waitingForLeaving = true;
    if (room != Room::Now) continue;
    if (slot.waitingForLeaving) {
      // The evicted engines are gone now: the load timeout of what waited for them starts here.
      const auto from = Clock::now() + options_.LoadTimeout;
      for (auto& w : slot.queue) w.deadline = std::max(w.deadline, from);
      slot.waitingForLeaving = false;
    }
    int port = platform::freeLoopbackPort();
    if (port == 0) {
      failQueue(slot, coded("load_failed", "no free port for an engine"), out);
      continue;
    }
    slot.state = Slot::State::Loading;
    slot.port = port;
    loaders_.emplace_back([this, name = name, port] { load(name, port); });
  }
}

// Unloads idle engines, least recently used first, until need fits beside the rest and the
// count allows one more; false when that cannot be done now, or not until the engines on their
// way out are gone (whose memory is counted, but not freed again by more evictions).
EnginePool::Room EnginePool::makeRoom(const std::string& name, std::int64_t need) {
  for (;;) {
    std::int64_t used = 0;
    int count = 0;
    for (const auto& [n, s] : slots_) {
      if (n == name || !s->holdsMemory()) continue;
      used += s->estimate;
      ++count;
    }
    bool fits = budget_ - used >= need && (options_.MaxLoaded == 0 || count < options_.MaxLoaded);
    if (fits) return budget_ - used - leavingBytes_ >= need ? Room::Now : Room::AfterLeaving;
    Slot* oldest = nullptr;
    for (auto& [n, s] : slots_) {
      if (n != name && s->idle() && (oldest == nullptr || s->lastUsed < oldest->lastUsed)) oldest = s.get();
    }
    if (oldest == nullptr) return Room::None;
    unload(*oldest, "evicted");
  }
}

// Under the lock: the engine stops on a thread of its own, its memory counted until it is gone.
void EnginePool::unload(Slot& slot, const std::string& reason) {
  const int port = slot.port;
  slot.state = Slot::State::Pending;
  slot.port = 0;
  slot.inFlight = 0;  // requests still running on it end with it
  slot.waitingForMemory = false;
  if (events_.unloaded) events_.unloaded(slot.model.Name, reason);
  if (!slot.engine) return;
  Leaving& entry = leaving_.emplace_back();
  entry.bytes = slot.estimate;
  entry.pid = slot.engine->pid();
  leavingBytes_ += entry.bytes;
  entry.thread = std::thread([this, engine = std::move(slot.engine), &entry, port]() mutable {
    if (events_.stopping && port != 0) events_.stopping(port);
    engine->stop(engineStopGrace());
    engine.reset();
    std::lock_guard lock(mu_);
    leavingBytes_ -= entry.bytes;
    entry.gone = true;  // the next tick joins the thread
    recordEngines();
    wake();
  });
}

// A load on a thread of its own: the engine started as serve would start it, then asked for
// its health until it answers, exits, or the load timeout passes.
void EnginePool::load(std::string name, int port) {
  const auto started = Clock::now();
  auto finish = [&](std::optional<Error> error) {
    Answers out;
    {
      std::lock_guard lock(mu_);
      Slot& slot = *slots_.at(name);
      if (!error) {
        slot.state = Slot::State::Ready;
        slot.lastUsed = Clock::now();
      } else {
        if (slot.engine) unload(slot, "exited");
        slot.state = Slot::State::Pending;
        failQueue(slot, *error, out);
      }
      if (events_.loaded) events_.loaded(name, error, Clock::now() - started);
      wake();
    }
    for (auto& [answer, result] : out) answer(std::move(result));
  };
  auto spec = server::spec(ctx_, app_, name, port, options_.Context, options_.Batch, options_.KVGB);
  if (!spec) return finish(coded("load_failed", spec.error().text()));
  (void)platform::mkdirAll(app_.path("logs"), 0700);
  std::string logPath = engineLogPath(app_, name);
  auto log = platform::File::openAppend(logPath, 0600);
  if (!log) return finish(coded("load_failed", log.error().text()));
  std::int64_t offset = log->size() ? *log->size() : 0;
  auto engine = EngineProcess::start(*spec, log->descriptor(), ctx_.child(), [this] {
    std::lock_guard lock(mu_);
    wake();  // the tick unloads it
  });
  if (!engine) return finish(coded("load_failed", engine.error().text()));
  EngineProcess* process = engine->get();
  {
    std::lock_guard lock(mu_);
    slots_.at(name)->engine = std::move(*engine);
    recordEngines();
  }
  while (Clock::now() - started < options_.LoadTimeout) {
    if (auto exit = process->exitWithin(Clock::duration(0))) {
      std::string how = *exit ? platform::describeWaitStatus(**exit) : exit->error().text();
      std::string why = lastLogLine(logPath, offset);
      return finish(codedf("load_failed", "the engine for %s exited (%s)%s", name, how, why.empty() ? "" : ": " + why));
    }
    platform::HttpRequest req;
    req.url = strprintf("http://127.0.0.1:%d/health", port);
    req.timeout = std::chrono::milliseconds(800);
    if (auto r = platform::httpFetch(ctx_, req, nullptr, nullptr); r && r->status == 200) return finish(std::nullopt);
    if (!ctx_.sleep(kProbeEvery)) return finish(coded("load_failed", "the gateway is stopping"));
  }
  finish(codedf("load_timeout", "%s did not load within %s", name, formatDuration(options_.LoadTimeout)));
}

// Under the lock: the engines running now, for the next command to end should this process die.
void EnginePool::recordEngines() {
  std::vector<int> pids;
  for (const auto& [name, slot] : slots_) {
    if (slot->engine) pids.push_back(slot->engine->pid());
  }
  for (const auto& l : leaving_) {
    if (!l.gone) pids.push_back(l.pid);
  }
  (void)server::recordEngines(app_, pids);
}

}  // namespace tarvinel::server
