#include "server/control_server.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/sockets.h"
#include "server/microhttpd.h"

namespace tarvinel::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderLimit = 3s;
constexpr std::size_t kMaxPending = 512;
constexpr unsigned kMaxConnections = 1024;

// Connections still sending their request heads, with the moment each was accepted.
class HeaderDeadlines {
 public:
  void opened(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = libmicrohttpd().MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard lock(mu_);
    pending_[c] = {info->connect_fd, Clock::now()};
    if (pending_.size() == 1) cv_.notify_all();  // the reaper had no deadline to wait for
    if (pending_.size() > kMaxPending) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
      drop(oldest);
    }
  }
  // The head is complete (or the connection gone): no deadline any more.
  void settled(MHD_Connection* c) {
    std::lock_guard lock(mu_);
    pending_.erase(c);
  }
  // Until stop(): each head still coming when its time is up is cut off. Between deadlines,
  // and while no head comes, the thread sleeps.
  void reap() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second.since >= kHeaderLimit) {
          it = drop(it);
          continue;
        }
        next = std::min(next.value_or(Clock::time_point::max()), it->second.since + kHeaderLimit);
        ++it;
      }
      if (next) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
    }
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  struct Pending {
    int fd;
    Clock::time_point since;
  };
  using Map = std::map<MHD_Connection*, Pending>;
  // The daemon reports a closed connection (settled, under the same lock) before it closes the
  // descriptor, so a descriptor still listed here is still that connection's. The shutdown makes
  // the daemon see the end of the connection and close it in its own thread.
  Map::iterator drop(Map::iterator it) {
    platform::shutdownSocket(it->second.fd);
    return pending_.erase(it);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Map pending_;
};

}  // namespace

struct ControlServer::Impl {
  ServerState& state;
  HeaderDeadlines heads;
  MHD_Daemon* daemon = nullptr;
  std::thread reaper;

  explicit Impl(ServerState& s) : state(s) {}
};

namespace {

MHD_Result respond(MHD_Connection* connection, unsigned code, const std::string& body, const char* type,
                   const char* allow = nullptr) {
  MHD_Response* r = libmicrohttpd().MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                                    MHD_RESPMEM_MUST_COPY);
  if (type) libmicrohttpd().MHD_add_response_header(r, "Content-Type", type);
  if (allow) libmicrohttpd().MHD_add_response_header(r, "Allow", allow);
  MHD_Result result = libmicrohttpd().MHD_queue_response(connection, code, r);
  libmicrohttpd().MHD_destroy_response(r);
  return result;
}

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** request) {
  static int started;
  auto* impl = static_cast<ControlServer::Impl*>(cls);
  if (*request == nullptr) {  // the head is in; the body, if any, comes next
    *request = &started;
    impl->heads.settled(connection);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // request bodies are not used
    return MHD_YES;
  }
  const std::string path = url, verb = method;
  if (path == "/status") {
    if (verb != "GET" && verb != "HEAD") {
      return respond(connection, 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD");
    }
    std::string body;
    {
      std::lock_guard lock(impl->state.mu);
      if (impl->state.refresh) impl->state.refresh(impl->state.status);
      body = encodeJSON(toJSON(impl->state.status), false) + "\n";
    }
    return respond(connection, 200, body, "application/json");
  }
  if (path == "/ps") {
    if (verb != "GET") return respond(connection, 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "GET");
    std::string body;
    {
      std::lock_guard lock(impl->state.mu);
      if (impl->state.details) body = encodeJSON(impl->state.details(), false) + "\n";
    }
    if (body.empty()) return respond(connection, 404, "404 page not found\n", "text/plain; charset=utf-8");
    return respond(connection, 200, body, "application/json");
  }
  if (path == "/stop") {
    if (verb != "POST") return respond(connection, 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "POST");
    MHD_Result result = respond(connection, 202, "", nullptr);
    impl->state.stop.cancel();
    return result;
  }
  return respond(connection, 404, "404 page not found\n", "text/plain; charset=utf-8");
}

void notifyConnection(void* cls, MHD_Connection* connection, void** /*socketState*/,
                      MHD_ConnectionNotificationCode event) {
  auto* impl = static_cast<ControlServer::Impl*>(cls);
  if (event == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->heads.opened(connection);
  } else {
    impl->heads.settled(connection);
  }
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::start(int listenFd, ServerState& state) {
  if (const auto& loaded = loadMicrohttpd(); !loaded) return fail(loaded.error());
  auto impl = std::make_unique<Impl>(state);
  // Room for every connection the daemon may hold (macOS starts a process with 256
  // descriptors), watched with epoll or poll: select cannot go past FD_SETSIZE.
  platform::raiseOpenFileLimit(kMaxConnections + 64);
  impl->daemon = libmicrohttpd().MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC, 0, nullptr, nullptr, &handleRequest, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_CONNECTION_TIMEOUT, 3u, MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_NOTIFY_CONNECTION, &notifyConnection, impl.get(), MHD_OPTION_END);
  if (impl->daemon == nullptr) return fail(Error("cannot serve the control socket"));
  impl->reaper = std::thread([raw = impl.get()] { raw->heads.reap(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  impl_->heads.stop();
  impl_->reaper.join();
  libmicrohttpd().MHD_quiesce_daemon(impl_->daemon);  // the listener is the caller's to close
  libmicrohttpd().MHD_stop_daemon(impl_->daemon);
}

}  // namespace tarvinel::server
