// One request that goes past the connection: to a model's engine, or to an answer that waits
// for the registry. Its phase says where it is, and only the moves in the table are made:
//
//   Routing ─┬─► LookingUp ─┬─► Queued ─┬─► Sending ─► Streaming ─► Draining ─► Done
//            │              │           │      │
//            ├──────────────┴───────────┴──────┴─► Answering ─► Done   (the gateway's own answer)
//            └─► Done   from any phase: the client left, or a step failed (then a 500 or a cut)
//
// Routing: the connection handed it over; LookingUp: it waits for a fresh look at the registry;
// Queued: for a slot on its engine (its queue, or its load); Sending: the engine has the
// request and has not answered; Streaming: the engine's answer goes to the client as it comes;
// Draining: the engine's side ended and the client takes the rest; Answering: an answer of the
// gateway's own (a 404, a 503, a 502, the model list) is being written; Done: it holds nothing
// any more (no queue place, slot, engine request or place in the gateway's count).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "server/dialect.h"
#include "server/gateway.h"
#include "server/metrics.h"

namespace tarvinel::server {

enum class Phase { Routing, LookingUp, Queued, Sending, Streaming, Draining, Answering, Done };

const char* phaseName(Phase phase);
// Whether the table has the move.
bool canMove(Phase from, Phase to);

struct Connection;

struct Exchange {
  Gateway::Impl* gw = nullptr;
  std::weak_ptr<Connection> connection;
  std::string path, accept, body, model;
  std::optional<std::optional<Clock::duration>> keepAlive;  // as the request asked
  Clock::time_point began = Clock::now();
  std::uint64_t ticket = 0;    // while Queued
  int port = 0;                // the slot, while held
  std::uint64_t upstream = 0;  // the engine's request, while Sending, Streaming
  bool paused = false;         // the engine's side waits for the client to take some
  int status = 0;              // the engine's
  std::optional<Clock::duration> firstByte;
  UsageScanner usage;
  // The API the client speaks, and what makes the engine's answer its (none for OpenAI's).
  Dialect dialect = Dialect::OpenAI;
  std::unique_ptr<AnswerTranslation> translation;
  // What work off the loop made for the answer (offLoop).
  std::string prepared;
  // A request that only loads its model (Ollama's preload): once the slot comes, it goes back
  // and this is the answer.
  std::optional<std::string> answerOnSlot;
  // A pull's work, on a thread of its own from Sending on: ending the exchange cancels it.
  std::optional<Context> pull;

  Exchange(Gateway::Impl& g, std::weak_ptr<Connection> c);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Phase phase() const { return phase_; }
  // Makes the move (one the table has: test builds stop at any other).
  void to(Phase next);
  bool done() const { return phase_ == Phase::Done; }
  // Ends it where it is: the queue place, the engine's request or the slot goes back. One that
  // left while it waited counts as the engine's request does when its client leaves.
  void abandon();
  void releaseSlot();

 private:
  Phase phase_ = Phase::Routing;
#ifdef TARVINEL_TEST_HOOKS
  std::string trail_ = "Routing";  // the phases it went through, for the tests
#endif
};

using SharedExchange = std::shared_ptr<Exchange>;

}  // namespace tarvinel::server
