// The gateway's engines: one per model, started when a request names the model, kept while
// requests come and for the keep-alive after, unloaded least recently used first when another
// needs the memory, and restarted by the next request after an exit. Requests wait here for a
// slot on their engine; each gets its answer once, through the function it gave.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "home/config.h"
#include "server/engine_process.h"
#include "server/gateway_options.h"

namespace tarvinel::server {

// A slot on the engine's port, or why there is none. Errors carry a code the gateway answers
// by: "queue_full", "load_failed", "load_timeout", "no_memory", "model_not_registered".
using SlotAnswer = std::function<void(Result<int> port)>;

// What happened to engines, for the metrics.
struct PoolEvents {
  // error: why the load failed, as the requests that waited for it were told; none when it did
  // not.
  std::function<void(const std::string& model, const std::optional<Error>& error, Clock::duration took)> loaded;
  std::function<void(const std::string& model, const std::string& reason)> unloaded;
  // An engine at port is about to be told to stop, on a thread of the pool's: what the caller
  // holds open to it goes first. May block briefly.
  std::function<void(int port)> stopping;
};

// Threads: every call may come from any thread and returns without waiting for an engine or
// the disk; the pool's lock is held only for its own bookkeeping. An answer comes exactly once,
// either from within acquire (at once: a free slot, a full queue, a draining pool) or later on
// a thread of the pool's (its manager, or the thread of a load), never with the lock held: an
// answer may call into the pool again. The events come on the pool's threads, with the lock
// held but for stopping, which comes on the thread of the engine that stops and may block
// briefly. Engines start and stop on threads of their own; the destructor waits for them.
class EnginePool {
 public:
  // budget: the bytes all engines may take together.
  EnginePool(const Context& ctx, App app, GatewayOptions options, std::int64_t budget, PoolEvents events = {});
  // Stops every engine (and waits for them).
  ~EnginePool();
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  // Asks for a slot on the model's engine, loading it when it is not. estimate: the bytes the
  // model is expected to take, as its caller read them. keepAlive, when given, becomes the
  // model's from now on. The answer comes once: at once when the model's queue is full, else
  // when a slot is free or the load failed or took longer than the load timeout. The ticket
  // cancels a request still waiting.
  std::uint64_t acquire(const tarvinel::Model& model, std::int64_t estimate,
                        std::optional<std::optional<Clock::duration>> keepAlive, SlotAnswer answer);
  // A slot at once when the model's engine is ready, has one free and no request waits for it:
  // its port, else 0 (and acquire decides).
  int tryAcquire(const std::string& model);
  void cancel(std::uint64_t ticket);
  // Fails every waiting request, and every later one, with the error: the gateway is stopping.
  void drain(const Error& why);
  // A request that had a slot on the engine at port has ended (one of an engine since gone
  // counts for nothing).
  void release(const std::string& model, int port);
  // The models are no longer registered: requests waiting for them fail ("model_not_registered"),
  // and their engines stop once the requests they are answering end (reason "removed"). A later
  // acquire of one of them takes it back. Returns the names the pool held.
  std::vector<std::string> forget(const std::vector<std::string>& models);
  // The names of the models the pool holds: loaded, loading or waited for.
  std::vector<std::string> models() const;

  struct Loaded {
    std::string name;
    std::int64_t estimate = 0;
    int inFlight = 0;
    int queued = 0;
    bool ready = false;
    int pid = 0;
    std::optional<Clock::time_point> idleSince;
    std::optional<Clock::time_point> unloadsAt;
  };
  std::vector<Loaded> loaded() const;

  struct Slot;

 private:
  using Answers = std::vector<std::pair<SlotAnswer, Result<int>>>;
  void run();
  // Under the lock: the manager looks now.
  void wake();
  Clock::time_point nextDue() const;
  void tick(Answers& out);
  void startLoads(Answers& out);
  // Whether a model that needs that much may load now, once engines on their way out are gone,
  // or not until a busy one is idle.
  enum class Room { Now, AfterLeaving, None };
  Room makeRoom(const std::string& name, std::int64_t need);
  // Under the lock: a model's requests wait for its engine to be started.
  bool loadWaits() const;
  void unload(Slot& slot, const std::string& reason);
  void load(std::string name, int port);
  void failQueue(Slot& slot, const Error& error, Answers& out);
  void recordEngines();

  Context ctx_;
  App app_;
  GatewayOptions options_;
  std::int64_t budget_;
  PoolEvents events_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
  // Engines on their way out, with what they still take until they are gone.
  struct Leaving {
    std::int64_t bytes = 0;
    int pid = 0;
    bool gone = false;
    std::thread thread;
  };
  std::list<Leaving> leaving_;
  std::int64_t leavingBytes_ = 0;
  std::vector<std::thread> loaders_;
  std::uint64_t tickets_ = 0;
  bool stopping_ = false;
  bool woken_ = false;
  // When the manager, asleep, wakes by itself; the distant past while it is awake.
  Clock::time_point plannedWake_ = Clock::time_point::min();
  std::optional<Error> draining_;
  std::thread manager_;
};

}  // namespace tarvinel::server
