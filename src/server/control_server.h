// The supervisor's side of the control socket: an HTTP server on the unix listener that answers
// "GET /status" from the shared record and "POST /stop" by ending the server's context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "server/control.h"

namespace tarvinel::server {

// What the supervisor's threads share: the record the socket reports, under its mutex, and the
// context whose end stops the server.
struct ServerState {
  std::mutex mu;
  Status status;
  Context stop;
  // The gateway's: brings the status up to date before it is sent, and describes the loaded
  // engines for "GET /ps". Both are called under mu; they may take locks of their own, which
  // must never wait for mu.
  std::function<void(Status&)> refresh;
  std::function<Json()> details;
};

// Serves the listener until destroyed; the listener stays the caller's to close. A client gets
// 3 s for its whole request head, however slowly the bytes trickle in, and when more than 512
// connections are still sending their heads the oldest is dropped, so a flood of slow clients
// cannot keep status and stop from being answered. At most 1024 connections are held.
class ControlServer {
 public:
  static Result<std::unique_ptr<ControlServer>> start(int listenFd, ServerState& state);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvinel::server
