#include "server/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "server/control.h"
#include "server/engine_record.h"

extern char** environ;

namespace tarvinel::server {

namespace {

using namespace std::chrono_literals;

// Each step that needs undoing registers its undo here; they run in reverse order on every way
// out of supervise.
class Undo {
 public:
  ~Undo() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// The engine's exit, handed from the waiter thread to the main task through one slot.
struct ExitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> waitStatus;  // set once the engine has been reaped
  bool waitFailed = false;

  void put(int status, bool failed) {
    {
      std::lock_guard lock(mu);
      waitStatus = status;
      waitFailed = failed;
    }
    cv.notify_all();
  }
  bool waitFor(Clock::duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return waitStatus.has_value(); });
  }
};

// A client gets kHeaderLimit for its whole request head, however slowly its bytes trickle in
// (the daemon's own timeout only counts idle time). When more than kMaxPending connections are
// still sending their heads, the oldest is dropped to make room, so a flood of slow clients
// cannot keep status and stop from being answered.
constexpr auto kHeaderLimit = 3s;
constexpr std::size_t kMaxPending = 512;
constexpr unsigned kMaxConnections = 1024;

class HeaderDeadlines {
 public:
  void opened(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard lock(mu_);
    pending_[c] = {info->connect_fd, Clock::now()};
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
  void expire(Clock::time_point now) {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.since >= kHeaderLimit) {
        it = drop(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Pending {
    int fd;
    Clock::time_point since;
  };
  using Map = std::map<MHD_Connection*, Pending>;
  // The daemon reports a closed connection (settled, under the same lock) before it closes the
  // descriptor, so a descriptor still listed here is still that connection's. shutdown makes the
  // daemon see the end of the connection and close it in its own thread.
  Map::iterator drop(Map::iterator it) {
    platform::shutdownSocket(it->second.fd);
    return pending_.erase(it);
  }
  std::mutex mu_;
  Map pending_;
};

// What the control handlers share with the main task.
struct Shared {
  std::mutex mu;
  Status status;
  Context derived;
  HeaderDeadlines heads;
};

void notifyConnection(void* cls, MHD_Connection* connection, void** /*socketState*/,
                      MHD_ConnectionNotificationCode event) {
  auto* shared = static_cast<Shared*>(cls);
  if (event == MHD_CONNECTION_NOTIFY_STARTED) {
    shared->heads.opened(connection);
  } else {
    shared->heads.settled(connection);
  }
}

MHD_Result respond(MHD_Connection* connection, unsigned code, const std::string& body, const char* type,
                   const char* allow = nullptr) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (type) MHD_add_response_header(r, "Content-Type", type);
  if (allow) MHD_add_response_header(r, "Allow", allow);
  MHD_Result result = MHD_queue_response(connection, code, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** state) {
  static int started;
  auto* shared = static_cast<Shared*>(cls);
  if (*state == nullptr) {  // the headers are in; the body, if any, comes next
    *state = &started;
    shared->heads.settled(connection);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // request bodies are not used
    return MHD_YES;
  }
  std::string path = url;
  std::string verb = method;
  if (path == "/status") {
    if (verb != "GET" && verb != "HEAD") return respond(connection, 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD");
    std::string body;
    {
      std::lock_guard lock(shared->mu);
      body = encodeJSON(toJSON(shared->status), false) + "\n";
    }
    return respond(connection, 200, body, "application/json");
  }
  if (path == "/stop") {
    if (verb != "POST") return respond(connection, 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "POST");
    MHD_Result result = respond(connection, 202, "", nullptr);
    shared->derived.cancel();
    return result;
  }
  return respond(connection, 404, "404 page not found\n", "text/plain; charset=utf-8");
}

Result<void> testPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::sys("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  if (!ok) return fail(codedf("port_in_use", "port %d is in use; choose --port", port));
  return {};
}

Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return fail(errorf("socket path too long: %s", path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::sys("socket", path, errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::sys("listen unix", path, err));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::sys("chmod", path, err));
  }
  return fd;
}

Result<pid_t> startEngine(const ServeSpec& spec, int logFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: an interrupt typed at the terminal reaches the supervisor, which then
  // stops the engine in order.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore{spec.Engine};
  for (auto& a : spec.args()) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The supervisor's environment with the engine's three settings; an inherited value of the
  // same name gives way to ours, so the engine never sees two.
  const std::vector<std::string> ours = {"TARVINEL_METALLIB_DIR=" + platform::joinPath(spec.RuntimeDir, "lib"),
                                         "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(ours.begin(), ours.end(), [&](const std::string& o) {
      return entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1);
    });
    if (!replaced) envStore.emplace_back(entry);
  }
  envStore.insert(envStore.end(), ours.begin(), ours.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.Engine.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::sys("fork/exec", spec.Engine, rc));
  return pid;
}

}  // namespace

std::string internal::exitDescription(int waitStatus) {
  if (WIFEXITED(waitStatus)) return strprintf("exit status %d", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    std::string name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    if (sig != SIGKILL && sig != SIGTERM && !name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return "unknown exit";
}

Result<void> supervise(const Context& ctx, const App& app, const ServeSpec& spec) {
  // Everything the undo steps touch is declared before them, so it outlives them.
  platform::FileLock lock;
  Shared shared;
  Undo undo;
  auto locked = platform::lockFile(app.path("server.lock"));
  if (!locked) return fail(locked.error());
  lock = std::move(*locked);
  undo.add([&lock] { lock.release(); });

  auto socket = socketPath(app);
  if (!socket) return fail(socket.error());
  ::unlink(socket->c_str());  // a socket left by a supervisor that died
  if (auto s = testPort(spec.Port); !s) return s;

  auto listener = listenUnix(*socket);
  if (!listener) return fail(listener.error());
  int listenFd = *listener;
  undo.add([listenFd] { ::close(listenFd); });
  undo.add([path = *socket] { ::unlink(path.c_str()); });

  shared.derived = ctx.child();
  undo.add([&shared] { shared.derived.cancel(); });

  std::string logPath = app.path("server.log");
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return fail(Error::sys("open", logPath, errno));
  undo.add([logFd] { ::close(logFd); });

  auto pid = startEngine(spec, logFd);
  if (!pid) return fail(pid.error());
  // Lets the next command end the engine should this process be killed; serving goes on
  // without it if the home cannot take the record.
  (void)recordEngine(app, *pid);

  ExitSlot exit;
  Context woken = shared.derived.child();  // ends when the engine exits or the server is stopped
  std::thread waiter([&exit, &woken, p = *pid] {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(p, &status, 0)) < 0 && errno == EINTR) {
    }
    exit.put(status, got < 0);
    woken.cancel();
  });

  {
    std::lock_guard guard(shared.mu);
    shared.status.Running = true;
    shared.status.Ready = false;
    shared.status.Model = spec.Model.Name;
    shared.status.Endpoint = strprintf("http://127.0.0.1:%d/v1", spec.Port);
    shared.status.PID = *pid;
    shared.status.Started = std::chrono::system_clock::now();
  }

  // epoll or poll rather than select, which cannot watch descriptors past FD_SETSIZE; and room
  // for every connection the daemon may hold (macOS starts a process with 256 descriptors).
  platform::raiseOpenFileLimit(kMaxConnections + 64);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC, 0, nullptr, nullptr, &handleRequest, &shared,
      MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_CONNECTION_TIMEOUT, 3u, MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_NOTIFY_CONNECTION, &notifyConnection, &shared, MHD_OPTION_END);
  std::thread reaper([&shared] {
    while (shared.derived.sleep(100ms)) shared.heads.expire(Clock::now());
  });

  std::thread health([&shared, port = spec.Port] {
    while (shared.derived.sleep(1s)) {
      platform::HttpRequest req;
      req.url = strprintf("http://127.0.0.1:%d/health", port);
      req.timeout = 800ms;
      auto r = platform::httpFetch(shared.derived, req, nullptr, nullptr);
      bool ready = r && r->status == 200;
      std::lock_guard guard(shared.mu);
      shared.status.Ready = ready;
    }
  });

  Result<void> result;
  if (daemon == nullptr) {
    result = fail(Error("cannot serve the control socket"));
    ::kill(*pid, SIGTERM);
  } else {
    (void)woken.sleep(std::chrono::hours(24 * 365 * 100));
  }
  bool exitedOnItsOwn = exit.waitFor(0s) && !shared.derived.done();
  if (exitedOnItsOwn) {
    std::lock_guard guard(exit.mu);
    int status = *exit.waitStatus;
    if (exit.waitFailed) {
      result = fail(Error("engine exited: wait failed; see tarvinel logs"));
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      result = fail(errorf("engine exited: %s; see tarvinel logs", internal::exitDescription(status)));
    }
  } else {
    ::kill(*pid, SIGTERM);
    if (!exit.waitFor(10s)) {
      ::kill(*pid, SIGKILL);
      exit.waitFor(std::chrono::hours(1));
    }
  }
  waiter.join();
  forgetEngine(app);
  shared.derived.cancel();
  health.join();
  reaper.join();
  if (daemon != nullptr) {
    MHD_quiesce_daemon(daemon);  // the listener is ours to close, after the socket file goes
    MHD_stop_daemon(daemon);
  }
  return result;
}

Result<void> superviseFile(const Context& ctx, const App& app, const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(parsed.error());
  auto spec = serveSpecFromJSON(*parsed);
  if (!spec) return fail(spec.error());
  return supervise(ctx, app, *spec);
}

}  // namespace tarvinel::server
