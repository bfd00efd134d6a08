// The managed server end to end on a simulated Mac: foreground and detached serving, status,
// logs, stop, and the failures a user meets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/json.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "server/agent.h"
#include "server/control.h"
#include "server_fixtures.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerHome;

// Drives the built program as a user would, through real processes, and checks its output, its
// exit codes and the files it leaves in its home. Each test makes its own ServerHome, so servers,
// logs and sockets of different tests do not meet. Starting is not instant, so tests that need a
// live server poll status until it says Serving, then act, and end the server with stop or a
// signal. The functions and types outside the tests supply the other side: socketOf works out the
// control socket's path from the home alone, chat sends one request, PortHolder occupies a port
// and SlowClient plays a client that does not finish its request.
std::string socketOf(const ServerHome& h) {
  App app;
  app.Home = h.home;
  return *server::socketPath(app);
}

// A transport error comes back as its text in place of the body, so a caller looking for the reply
// finds it missing and fails there. At most 1 MiB of the answer is asked for.
std::string chat(int port) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  req.body = R"({"model":"tiny","messages":[{"role":"user","content":"hello"}]})";
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 5s;
  auto r = platform::httpRead(Context(), req, 1 << 20);
  return r ? r->second : r.error().text();
}

// Holds a TCP port on 127.0.0.1 for the life of the object.
struct PortHolder {
  // The socket stays open as long as the object lives, and closing it in the destructor frees the
  // port. Nothing is ever accepted on it, as being bound and listening is enough to make the port
  // taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  explicit PortHolder(int port) {
    sockaddr_in addr = testing::loopbackAddress(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
  }
  ~PortHolder() { ::close(fd); }
};

TEST(ServerE2E, ForegroundServeStatusLogsAndInterrupt) {
  ServerHome h;
  auto env = h.env;
  // Slow loading keeps the server in its Loading state long enough for a status call to catch it.
  env["TARVINEL_ENGINE_LOAD_DELAY"] = "1.5";
  env["TARVINEL_METALLIB_DIR"] = "/inherited/elsewhere";  // the runtime's own lib folder wins
  auto fg = testing::startTarvinel({"serve", "tiny", "--port", h.portText()}, h.tmp.path(), env);
  std::string loading;
  ASSERT_TRUE(testing::eventually([&] {
    loading = h.run({"status"}).out;
    // Until the control socket is up, status says Stopped. The first other answer ends the wait,
    // and it has to be the Loading line, not yet Serving.
    return loading != "Stopped\n";
  }));
  const std::string endpoint = "http://127.0.0.1:" + h.portText() + "/v1";
  EXPECT_TRUE(std::regex_match(loading, std::regex("Loading tiny at " + endpoint + " \\(uptime [0-9]+s\\)\n")))
      << loading;
  std::string serving;
  ASSERT_TRUE(testing::eventually([&] {
    serving = h.run({"status"}).out;
    return serving.rfind("Serving", 0) == 0;
  }));
  EXPECT_TRUE(std::regex_match(serving, std::regex("Serving tiny at " + endpoint + " \\(uptime [0-9]+s\\)\n")))
      << serving;
  // The exchange with a live server is one small request: no HTTP client library is loaded for it
  // (the dynamic loader names every file it opens).
  auto traced = h.run({"status"}, {{"LD_DEBUG", "files"}});
  // The same line, but for the uptime, which may have passed a second since.
  EXPECT_TRUE(std::regex_match(traced.out, std::regex("Serving tiny at " + endpoint + " \\(uptime [0-9]+s\\)\n")))
      << traced.out;
  EXPECT_EQ(traced.err.find("libcurl"), std::string::npos) << "status loaded libcurl";
  // Finding no libcurl means something only if the loader did write its trace, so a line that any
  // trace holds is looked for as well.
  EXPECT_NE(traced.err.find("file="), std::string::npos) << "the loader traced nothing: " << traced.err.substr(0, 200);

  auto json = parseJSON(h.run({"status", "--json"}).out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["running"], true);
  EXPECT_EQ((*json)["ready"], true);
  EXPECT_EQ((*json)["endpoint"], endpoint);
  EXPECT_GT((*json)["pid"].get<int>(), 0);
  // Accepts a date and time with fractional seconds and either Z or an offset such as +02:00.
  EXPECT_TRUE(std::regex_match((*json)["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+(Z|[+-]\d\d:\d\d))")))
      << (*json)["started"];

  EXPECT_NE(chat(h.port).find("\"content\":\"Hello from tiny. You said: hello\""), std::string::npos);
  EXPECT_EQ(h.run({"ps"}).out,
            "tiny is served on its own at " + endpoint + "; ps lists the models of tarvinel serve --all.\n");
  auto logs = h.run({"logs"}).out;
  EXPECT_NE(logs.find("tarvinel-engine: POST /v1/chat/completions 200"), std::string::npos) << logs;
  // The folder set in the environment above must not reach the engine: its log has to name the lib
  // folder inside this home.
  EXPECT_NE(logs.find("metallib " + h.home + "/runtimes/v1/lib)"), std::string::npos) << logs;
  EXPECT_EQ(testing::fileMode(h.home + "/server.log"), 0600u);
  // The log and the control socket must be open to their owner and to nobody else.
  EXPECT_EQ(testing::fileMode(socketOf(h)) & 0777, 0600u);

  // The interrupt goes to the foreground process alone. The engine's log, checked below, shows
  // that it was told to stop with SIGTERM, so the supervisor passes the request on in its own way.
  fg->signal(SIGINT);
  auto ended = fg->wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_EQ(ended.out, "Starting tiny at " + endpoint + " \u2014 Ctrl-C to stop\n");
  // A socket file left behind would look like a server to later commands, so an orderly end has to
  // remove it.
  EXPECT_FALSE(fs::exists(socketOf(h)));
  EXPECT_EQ(h.run({"status"}).out, "Stopped\n");
  EXPECT_NE(h.run({"logs"}).out.find("stopping on SIGTERM"), std::string::npos);
}

// The engine gets standard input, output and error and nothing else the supervisor holds (its
// lock, socket, log, HTTP connections), in the foreground and under launchd alike.
TEST(ServerE2E, TheEngineInheritsOnlyItsStandardDescriptors) {
  ServerHome h;
  auto env = h.env;
  env["TARVINEL_ENGINE_LIST_FDS"] = "1";
  auto fg = testing::startTarvinel({"serve", "tiny", "--port", h.portText()}, h.tmp.path(), env);
  ASSERT_TRUE(testing::eventually([&] { return h.run({"status"}).out.rfind("Serving", 0) == 0; }));
  fg->signal(SIGINT);
  EXPECT_EQ(fg->wait().exitCode, 0);
  // The line break is part of the text searched for, so one more descriptor, as in "0 1 2 7",
  // makes the check fail.
  EXPECT_NE(h.run({"logs"}).out.find("tarvinel-engine: open descriptors: 0 1 2\n"), std::string::npos)
      << h.run({"logs"}).out;

  // The detached run uses a home of its own, so its log cannot contain the line the foreground run
  // wrote.
  ServerHome d;
  auto denv = d.env;
  denv["TARVINEL_ENGINE_LIST_FDS"] = "1";
  auto started = testing::runTarvinel({"serve", "tiny", "--port", d.portText(), "--detach"}, d.tmp.path(), denv);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  ASSERT_TRUE(testing::eventually([&] { return d.run({"status"}).out.rfind("Serving", 0) == 0; }));
  auto logs = d.run({"logs"}).out;
  EXPECT_NE(logs.find("tarvinel-engine: open descriptors: 0 1 2\n"), std::string::npos) << logs;
  EXPECT_EQ(d.run({"stop"}).exitCode, 0);
}

TEST(ServerE2E, DetachedServeStopAndAlreadyRunning) {
  ServerHome h;
  auto start = h.run({"serve", "tiny", "--port", h.portText(), "--detach"});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  EXPECT_EQ(start.out,
            "Server starting at http://127.0.0.1:" + h.portText() + "/v1\nUse tarvinel status or tarvinel logs.\n");
  EXPECT_TRUE(fs::exists(h.mac + "/.macos-sim/launchd/app.tarvinel.engine.pid"));
  // Kept to compare with the file after the refused second start, which must not replace the
  // settings of the running server.
  const std::string spec = testing::readFile(h.home + "/serve.json");
  EXPECT_NE(spec.find("\"kv_gb\": 1\n"), std::string::npos) << spec;

  // A different free port is asked for, so the refusal can come only from the server already
  // running and not from a port in use.
  auto again = h.run({"serve", "tiny", "--port", std::to_string(testing::freePort()), "--detach"},
                     {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err,
            "{\"error\":{\"code\":\"already_running\",\"message\":\"a managed server is already running; use "
            "tarvinel stop first\"}}\n");
  EXPECT_EQ(testing::readFile(h.home + "/serve.json"), spec);

  ASSERT_TRUE(testing::eventually([&] { return h.run({"status"}).out.rfind("Serving", 0) == 0; }));
  // The files of the model being served are not deleted, even when a pull created its folder.
  auto tiny = (*parseJSON(h.run({"models", "--json"}).out))[0]["path"].get<std::string>();
  // Gives the folder the marker of a pull, so that the refusal below is owed to the model being
  // served and not to a folder the user made.
  testing::writeFile(tiny + "/.tarvinel-download.json", "{}\n");
  EXPECT_EQ(h.run({"models", "remove", "tiny", "--delete-files", "--yes"}).err,
            "tarvinel: refusing to delete the files of tiny: it is being served; stop the server first\n");
  EXPECT_TRUE(fs::exists(tiny + "/config.json"));
  auto stop = h.run({"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(h.run({"status"}).out, "Stopped\n");
  EXPECT_FALSE(fs::exists(h.mac + "/.macos-sim/launchd/app.tarvinel.engine.pid"));  // the job is gone
  // stop ends the job but leaves its property list in the home.
  EXPECT_TRUE(fs::exists(h.home + "/app.tarvinel.engine.plist"));
}

TEST(ServerE2E, PortInUse) {
  ServerHome h;
  PortHolder taken(h.port);
  auto fg = h.run({"serve", "tiny", "--port", h.portText()}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(fg.exitCode, 1);
  EXPECT_EQ(fg.err, "{\"error\":{\"code\":\"port_in_use\",\"message\":\"port " + h.portText() +
                        " is in use; choose --port\"}}\n");
  // The refusal comes before a log is created, so a failed start leaves no empty log behind.
  EXPECT_FALSE(fs::exists(h.home + "/server.log"));

  // Detached, the port is checked before launchd is asked: the same error at once.
  auto started = std::chrono::steady_clock::now();
  auto detached = h.run({"serve", "tiny", "--port", h.portText(), "--detach"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(detached.exitCode, 1);
  // The foreground error serves as the expected text, which ties both ways of starting to the same
  // words.
  EXPECT_EQ(detached.err, fg.err);
  EXPECT_FALSE(fs::exists(h.home + "/app.tarvinel.engine.plist")) << "a failed start claims no job";
}

// When the job launchd started gives up, the start fails as soon as the supervisor says why, and
// says it too.
TEST(ServerE2E, ADetachedStartThatFailsSaysWhyAtOnce) {
  ServerHome h;
  // An old failure is already in the log, so the test shows that the reported reason belongs to
  // this start and is not simply whatever the file holds.
  testing::writeFile(h.home + "/manager.log", "tarvinel: an earlier run's failure\n");
  // The test itself holds the server lock, which makes the supervisor fail after launchd has
  // started it. The lock must stay held until the command below returns.
  auto held = platform::lockFile(h.home + "/server.lock");
  ASSERT_TRUE(held);
  auto started = std::chrono::steady_clock::now();
  auto detached = h.run({"serve", "tiny", "--port", h.portText(), "--detach"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(detached.exitCode, 1);
  EXPECT_EQ(detached.err, "tarvinel: server did not start: another tarvinel operation is active (server.lock)\n");
  EXPECT_FALSE(fs::exists(h.mac + "/.macos-sim/launchd/app.tarvinel.engine.pid"));
  EXPECT_FALSE(fs::exists(h.home + "/app.tarvinel.engine.plist")) << "a failed start claims no job";
}

TEST(ServerE2E, TwoHomesOfOneUserEachRunADetachedServer) {
  ServerHome a;
  ServerHome b;
  // b's tarvinel home is another folder of the same user on the same Mac.
  b.userHome = a.userHome;
  // Both homes now share one simulated Mac, so their two jobs meet in the same launchd folder and
  // would clash if they had the same label.
  b.env["TARVINEL_SIMULATED_MACOS"] = a.mac;
  App bApp;
  bApp.Home = b.home;
  // The label depends on the home. The second home must not get the standard one, or its start
  // would take over the first home's job.
  const std::string bLabel = server::agentLabel(bApp);
  EXPECT_NE(bLabel, "app.tarvinel.engine");

  ASSERT_EQ(a.run({"serve", "tiny", "--port", a.portText(), "--detach"}).exitCode, 0);
  auto started = b.run({"serve", "tiny", "--port", b.portText(), "--detach"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_TRUE(fs::exists(a.home + "/app.tarvinel.engine.plist"));
  EXPECT_TRUE(fs::exists(b.home + "/" + bLabel + ".plist"));
  EXPECT_TRUE(fs::exists(a.mac + "/.macos-sim/launchd/app.tarvinel.engine.pid"));
  EXPECT_TRUE(fs::exists(a.mac + "/.macos-sim/launchd/" + bLabel + ".pid"));

  auto serving = [](const ServerHome& h) {
    // The port is part of the prefix, so a home that reported the other home's server would not
    // pass.
    return h.run({"status"}).out.rfind("Serving tiny at http://127.0.0.1:" + h.portText(), 0) == 0;
  };
  EXPECT_TRUE(testing::eventually([&] { return serving(a) && serving(b); }));
  // The second server is stopped first, and the first one is then checked both through status and
  // through its job file.
  ASSERT_EQ(b.run({"stop"}).exitCode, 0);
  EXPECT_EQ(b.run({"status"}).out, "Stopped\n");
  EXPECT_TRUE(serving(a)) << "stopping one home's server leaves the other's running";
  EXPECT_TRUE(fs::exists(a.mac + "/.macos-sim/launchd/app.tarvinel.engine.pid"));
  ASSERT_EQ(a.run({"stop"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(a.mac + "/.macos-sim/launchd/app.tarvinel.engine.pid"));
}

TEST(ServerE2E, StopWithoutServerAndEngineFailures) {
  ServerHome h;
  auto stop = h.run({"stop"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(stop.exitCode, 1);
  EXPECT_EQ(stop.err, "{\"error\":{\"code\":\"not_running\",\"message\":\"no managed server is running\"}}\n");

  // The engine's own code appears in the message, while the command itself ends with 1. An engine
  // that exits with 0 counts as a normal end, as the next run shows.
  auto exited = h.run({"serve", "tiny", "--port", h.portText()}, {{"TARVINEL_ENGINE_EXIT", "3"}});
  EXPECT_EQ(exited.exitCode, 1);
  EXPECT_EQ(exited.err, "tarvinel: engine exited: exit status 3; see tarvinel logs\n");
  auto clean = h.run({"serve", "tiny", "--port", h.portText()}, {{"TARVINEL_ENGINE_EXIT", "0"}});
  EXPECT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_FALSE(fs::exists(socketOf(h)));
}

TEST(ServerE2E, EngineIgnoringTerminateIsKilledWithinTheStopWait) {
  ServerHome h;
  auto env = h.env;
  env["TARVINEL_ENGINE_IGNORE_SIGTERM"] = "1";
  env["TARVINEL_TEST_STOP_GRACE_MS"] = "3000";  // 10 s outside the tests
  auto fg = testing::startTarvinel({"serve", "tiny", "--port", h.portText()}, h.tmp.path(), env);
  ASSERT_TRUE(testing::eventually([&] { return h.run({"status"}).out.rfind("Serving", 0) == 0; }));
  // During the shutdown the socket still answers "running".
  auto started = std::chrono::steady_clock::now();
  // stop does not return until the server has ended, so it runs in a thread of its own while this
  // one asks for the status.
  std::thread stopper([&] { EXPECT_EQ(h.run({"stop"}).exitCode, 0); });
  // One second falls well inside the grace of three, so the status call below meets a server that
  // is still shutting down.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ((*parseJSON(h.run({"status", "--json"}).out))["running"], true);
  stopper.join();
  auto took = std::chrono::steady_clock::now() - started;
  // The clock starts just before stop is called, so the full 3000 ms should have passed; 100 ms
  // are allowed as slack.
  EXPECT_GE(took, 2900ms) << "the engine got its grace before SIGKILL";
  // Having to kill the engine does not turn a requested stop into a failure of the supervisor.
  EXPECT_EQ(fg->wait().exitCode, 0);
  EXPECT_NE(h.run({"logs"}).out.find("ignoring SIGTERM"), std::string::npos);
}

// A connection to the control socket that sends its request head one byte at a time.
struct SlowClient {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::size_t sent = 0;
  explicit SlowClient(const std::string& path) {
    // Without blocking, one connection that cannot take a byte does not hold up the others in the
    // flood. The flag is set before connect, so a connection that cannot be made at once fails and
    // is closed below.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is held back, so the path keeps its terminating null.
    // A path too long for the field would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  // The object owns its descriptor, and a copy would close the same number a second time, perhaps
  // after it had been given to something else.
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  ~SlowClient() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // The value -1 marks the connection as ended, so closing again in the destructor does nothing
    // and trickle reports false from then on.
    fd = -1;
  }
  // Sends the next byte of an endless head; false once the server has ended the connection.
  bool trickle() {
    static const std::string head = "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    if (fd < 0) return false;
    // Once the fixed text is used up, the header value goes on as an endless run of the letter a,
    // and the blank line that would complete the head is not sent.
    char c = sent < head.size() ? head[sent] : 'a';
    char buf[256];
    // A result of 0 means that the server has closed its side. Bytes of an answer are read and
    // dropped, so the close behind them is seen on a later call, and -1 with nothing waiting lets
    // the send go ahead.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
      close();
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
    // would end the whole test program.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      // EAGAIN means that the buffer is full, not that the connection is gone. The count is not
      // advanced, so the same byte is tried again next time.
      if (errno != EAGAIN) close();
      return fd >= 0;
    }
    ++sent;
    return true;
  }
};

TEST(ServerE2E, SlowHeadsAreCutOffAndAFloodLeavesStatusAndStopAnswering) {
  ServerHome h;
  // A thousand clients need a descriptor each in this process. Child processes inherit the limit,
  // so it is raised before the server starts, and it stays within the hard limit, which an
  // ordinary user cannot exceed.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);
  auto fg = testing::startTarvinel({"serve", "tiny", "--port", h.portText()}, h.tmp.path(), h.env);
  ASSERT_TRUE(testing::eventually([&] { return h.run({"status"}).out.rfind("Serving", 0) == 0; }));

  // One byte every half second never lets the connection go idle, yet it ends once the 3 s
  // given to the whole head are over (a server that only counts idle time keeps it for ever).
  SlowClient slow(socketOf(h));
  auto opened = std::chrono::steady_clock::now();
  while (slow.trickle() && std::chrono::steady_clock::now() - opened < 10s) std::this_thread::sleep_for(500ms);
  auto kept = std::chrono::steady_clock::now() - opened;
  // The end is noticed at the next byte, up to half a second after the server's 3 s limit, so
  // about 3 to 3.5 s are expected. The limits of 2.5 s and 7 s leave room for a slow machine.
  EXPECT_GE(kept, 2500ms) << "a head still arriving was cut off early";
  EXPECT_LT(kept, 7s) << "a slow head kept its connection";

  // A thousand such clients at once: status and stop still answer, and every slow client is
  // cut off within the head's limit.
  std::vector<std::unique_ptr<SlowClient>> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(std::make_unique<SlowClient>(socketOf(h)));
  std::atomic<bool> flooding{true};
  std::atomic<int> alive{1000};  // flood connections the server had not ended at the last round
  std::thread feeder([&] {
    while (flooding) {
      int open = 0;
      // trickle returns true for a connection that is still open, which adds 1, so open ends up as
      // the number of survivors of this round.
      for (auto& c : flood) open += c->trickle();
      alive = open;
      std::this_thread::sleep_for(200ms);
    }
  });
  for (int i = 0; i < 4; ++i) {
    // Read before the status call, so the number describes the flood as that call began.
    const int during = alive;
    EXPECT_EQ(h.run({"status"}).out.rfind("Serving tiny", 0), 0u) << "status beside " << during << " slow clients";
    // Only the first round is sure to matter here: later ones may run after the server has cut the
    // slow clients off, when a low number is right.
    if (i == 0) {
      EXPECT_GT(during, 100) << "the first check ran during the flood";
    }
  }
  // The feeder has to be running still, since it is the one that notices closed connections and
  // lowers the count.
  EXPECT_TRUE(testing::eventually([&] { return alive == 0; }, 6s)) << alive << " slow clients kept their connections";
  flooding = false;
  // The thread uses the clients and the counters, so it must end before they are destroyed. The
  // checks between its start and this line are EXPECT ones: an ASSERT that returned early would
  // destroy a thread not yet joined, which ends the program.
  feeder.join();
  auto stop = h.run({"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(fg->wait().exitCode, 0);
}

TEST(ServerE2E, AnEngineOrphanedByAKilledSupervisorIsReportedByStatusAndEndedByStopOrServe) {
  ServerHome h;
  // A supervisor killed outright leaves its engine running, holding the port; this one ignores
  // SIGTERM, so ending it takes the whole grace (shortened here from 10 s).
  auto env = h.env;
  env["TARVINEL_ENGINE_IGNORE_SIGTERM"] = "1";
  env["TARVINEL_TEST_STOP_GRACE_MS"] = "1000";
  // The stop and serve commands below end the orphan themselves, with no supervisor left to do it,
  // so they need the shortened grace as well.
  h.env["TARVINEL_TEST_STOP_GRACE_MS"] = "1000";
  // Makes one orphan and returns its process id. The id is read while the supervisor can still
  // tell it, then the supervisor is killed with a signal it cannot handle and waited for, and last
  // the engine is checked to have survived.
  auto orphan = [&] {
    auto fg = testing::startTarvinel({"serve", "tiny", "--port", h.portText()}, h.userHome, env);
    EXPECT_TRUE(testing::eventually([&] { return h.run({"status"}).out.rfind("Serving", 0) == 0; }));
    int engine = (*parseJSON(h.run({"status", "--json"}).out))["pid"].get<int>();
    fg->signal(SIGKILL);
    fg->wait();
    EXPECT_TRUE(platform::processStartMark(engine)) << "the engine outlived its supervisor";
    return engine;
  };

  // status only looks, well within its time, and says what stop would do.
  int engine = orphan();
  auto started = std::chrono::steady_clock::now();
  auto status = h.run({"status"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.out, "Stopped\n");
  EXPECT_EQ(status.err, "An engine of an earlier server is still running (pid " + std::to_string(engine) +
                            "); tarvinel stop ends it.\n");
  auto json = parseJSON(h.run({"status", "--json"}).out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["running"], false);
  EXPECT_EQ((*json)["orphan_pid"], engine);
  // A start mark can be read only for a process that exists, so this and the record below show
  // that status changed nothing.
  EXPECT_TRUE(platform::processStartMark(engine)) << "status signalled the engine";
  EXPECT_TRUE(fs::exists(h.home + "/engine.json"));

  // stop ends it quietly, as a stop that succeeded.
  auto stop = h.run({"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  // Ending an orphan prints nothing at all, so the two streams are joined and compared with an
  // empty text.
  EXPECT_EQ(stop.out + stop.err, "");
  EXPECT_FALSE(platform::processStartMark(engine)) << "stop left the orphaned engine running";
  EXPECT_FALSE(fs::exists(h.home + "/engine.json"));
  EXPECT_EQ(h.run({"status"}).err, "");

  // serve ends it before it starts.
  engine = orphan();
  auto served = h.run({"serve", "tiny", "--port", h.portText(), "--detach"});
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_FALSE(platform::processStartMark(engine)) << "serve left the orphaned engine running";
  EXPECT_TRUE(testing::eventually([&] { return h.run({"status"}).out.rfind("Serving", 0) == 0; }));
  EXPECT_EQ(h.run({"stop"}).exitCode, 0);

  // A record whose process id now belongs to another program (another start mark) is no orphan,
  // and the next stop drops it without signalling that program.
  testing::Background other("/bin/sleep", {"60"}, {}, h.tmp.path());
  testing::writeFile(h.home + "/engine.json", "{\"pid\": " + std::to_string(other.pid()) + ", \"start\": \"1\"}\n");
  auto quiet = h.run({"status"});
  EXPECT_EQ(quiet.out, "Stopped\n");
  EXPECT_EQ(quiet.err, "");
  // With no server and no true orphan there was nothing to stop, so the command fails as it does
  // when nothing is running.
  EXPECT_EQ(h.run({"stop"}).exitCode, 1);
  EXPECT_FALSE(fs::exists(h.home + "/engine.json"));
  EXPECT_TRUE(platform::processStartMark(other.pid())) << "another program with the recorded id was signalled";
}

TEST(ServerE2E, SpecRefusalsComeFirst) {
  // The memory size is fixed because one refusal depends on it: a budget of 14.5 GiB out of 16
  // would leave 1.5 GiB for the system.
  ServerHome h({"--memory-gib", "16"});
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"serve", "tiny", "--port", "0"},
       R"({"error":{"code":"error","message":"invalid port, context (128–262144), batch (1–64), or KV budget"}})"},
      {{"serve", "tiny", "--kv-gb", "14.5"},
       R"({"error":{"code":"error","message":"KV budget leaves too little system memory; lower --kv-gb"}})"},
      {{"serve", "nope"},
       R"({"error":{"code":"model_not_registered","message":"model \"nope\" is not registered; use tarvinel models add or tarvinel pull"}})"},
      {{"serve"}, R"({"error":{"code":"error","message":"accepts 1 arg(s), received 0"}})"},
  };
  for (const auto& [args, want] : cases) {
    auto r = h.run(args, {{"TARVINEL_ERRORS", "json"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, want + "\n");
  }
  // The refusals must come before anything is written, so neither a log nor stored settings may
  // exist after all the cases.
  EXPECT_FALSE(fs::exists(h.home + "/server.log"));
  EXPECT_FALSE(fs::exists(h.home + "/serve.json"));

  ServerHome intel({"--intel"});
  // Port 0 is invalid here too, yet the answer is about the Mac, which shows that the hardware is
  // checked before the settings.
  auto r = intel.run({"serve", "tiny", "--port", "0"}, {{"TARVINEL_ERRORS", "json"}});
  EXPECT_EQ(
      r.err,
      R"({"error":{"code":"unsupported_mac","message":"An Apple Silicon Mac is required; Intel Macs are not supported."}})"
      "\n");
}

TEST(ServerE2E, UnsafeSocketFolderIsRefusedByEveryCommand) {
  ServerHome h;
  std::string dir = fs::path(socketOf(h)).parent_path();
  // Group access to the folder is enough for serve to refuse it, while status does not fail and
  // reports Stopped.
  fs::permissions(dir, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_EQ(h.run({"status"}).out, "Stopped\n");
  auto fg = h.run({"serve", "tiny", "--port", h.portText()});
  EXPECT_EQ(fg.err, "tarvinel: unsafe tarvinel control socket directory\n");
  EXPECT_FALSE(fs::exists(h.home + "/server.log"));
  // The second case replaces the folder with a symbolic link, which must be refused as well even
  // though it leads to a real folder.
  fs::remove_all(dir);
  fs::create_directory_symlink(h.tmp.path(), dir);
  EXPECT_EQ(h.run({"serve", "tiny", "--port", h.portText()}).err,
            "tarvinel: unsafe tarvinel control socket directory\n");
  // Takes away the link itself and leaves the folder it points to alone.
  fs::remove(dir);
}

// A log line may carry what a hand-edited name holds: on a terminal its control characters show
// escaped, piped they stay as they are.
TEST(ServerE2E, LogsEscapeControlCharactersOnlyForATerminal) {
  ServerHome h;
  const std::string log = "loaded a\x1b[2Jnew\x1b[31m in 5ms\rforged line\n\tindented caf\u00e9\n";
  testing::writeFile(h.home + "/server.log", log);
  // Output that is not a terminal must match the file byte for byte, so saved or piped logs lose
  // nothing.
  EXPECT_EQ(h.run({"logs"}).out, log);
  testing::TmuxTerminal t({"logs"}, h.userHome, h.env);
  // The text tmux shows once the command has ended, so the screen is read when the whole log has
  // been printed.
  ASSERT_TRUE(t.waitForText("[exited")) << t.screen();
  const std::string screen = t.screen();
  EXPECT_NE(screen.find("loaded a\\x1b[2Jnew\\x1b[31m in 5ms\\rforged line"), std::string::npos) << screen;
  // Line breaks and tabs keep their effect: the tab at the start of the line moves the text to
  // column 8, and the accented letter is shown as it is.
  EXPECT_NE(screen.find("        indented caf\u00e9"), std::string::npos) << screen;
}

TEST(ServerE2E, LogsPrintTheLastPartAndFollowUntilInterrupted) {
  ServerHome h;
  EXPECT_EQ(h.run({"logs"}).out, "No server logs yet.\n");
  std::string log;
  for (int i = 0; log.size() < 100000; ++i) log += "line " + std::to_string(i) + " of the engine's output\n";
  // The last line is cut so that the file has exactly 100000 bytes. The command shows the final
  // 65536, so its output starts at byte 34464, wherever in a line that falls.
  log.resize(100000);
  testing::writeFile(h.home + "/server.log", log);
  EXPECT_EQ(h.run({"logs"}).out, log.substr(100000 - 65536));

  auto follow = testing::startTarvinel({"logs", "-f"}, h.tmp.path(), h.env);
  // Gives the follower time to reach the end of the file, so that the line added next arrives
  // while it is following.
  std::this_thread::sleep_for(300ms);
  { std::ofstream(h.home + "/server.log", std::ios::app) << "appended later\n"; }
  EXPECT_TRUE(testing::eventually([&] { return follow->out().find("appended later\n") != std::string::npos; }));
  // An interrupt is the normal way to leave a followed log, so it has to end with 0.
  follow->signal(SIGINT);
  EXPECT_EQ(follow->wait().exitCode, 0);
}

}  // namespace
}  // namespace tarvinel
