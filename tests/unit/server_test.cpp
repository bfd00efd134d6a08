/*
 * Covers the way a model server is started and watched: its arguments are checked and turned into
 * a command line and JSON, a launch agent is described and waited for, and its state is read over
 * a Unix socket. Checks that depend on the machine use a simulated Mac in a temporary home. The
 * status tests put a canned HTTP responder on the real socket path, so the client code runs
 * unchanged. Log tails and the wording of process exits, which explain a server that stopped, are
 * tested at the end.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "server/agent.h"
#include "server/control.h"
#include "server/spec.h"
#include "server/supervisor.h"
#include "server_fixtures.h"

namespace tarvinel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each integer is tried at both ends of its range and one step beyond. NaN needs its own case
// because it compares false with everything, so a plain test for kv <= 0 would let it through.
// Every refusal gives the same message.
TEST(ServeArgs, BoundsAndEngineCommandLine) {
  const std::string kBad = "invalid port, context (128\u2013262144), batch (1\u201364), or KV budget";
  const std::tuple<int, int, int, double, bool> cases[] = {
      {8011, 8192, 4, 1, true},    {1, 128, 1, 0.001, true},   {65535, 262144, 64, 100, true},
      {0, 8192, 4, 1, false},      {65536, 8192, 4, 1, false}, {8011, 127, 4, 1, false},
      {8011, 262145, 4, 1, false}, {8011, 8192, 0, 1, false},  {8011, 8192, 65, 1, false},
      {8011, 8192, 4, 0, false},   {8011, 8192, 4, -1, false}, {8011, 8192, 4, std::nan(""), false},
  };
  for (const auto& [port, context, batch, kv, ok] : cases) {
    auto s = checkServeArgs(port, context, batch, kv);
    EXPECT_EQ(static_cast<bool>(s), ok) << port << " " << context << " " << batch << " " << kv;
    if (!s) {
      EXPECT_EQ(s.error().text(), kBad);
    }
  }
  ServeSpec spec{{"qwen3:8b", "/m/q", "qwen3"}, "/r/bin/tarvinel-engine", "/r", 8011, 8192, 4, 1};
  EXPECT_EQ(spec.args(),
            (std::vector<std::string>{"--model", "/m/q", "--served-model-name", "qwen3:8b", "--host", "127.0.0.1",
                                      "--port", "8011", "--max-model-len", "8192", "--max-batch", "4", "--kv-gb", "1",
                                      "--l2-gb", "0", "--default-temperature", "0"}));
  // Very small and very large budgets switch to exponent form, while 0.0001 and 123456 are still
  // written out.
  for (auto [kv, text] : {std::pair{1.5, "1.5"}, std::pair{1e-05, "1e-05"}, std::pair{1e6, "1e+06"},
                          std::pair{0.0001, "0.0001"}, std::pair{123456.0, "123456"}}) {
    spec.KVGB = kv;
    // Index 13 is the value that follows --kv-gb at index 12.
    EXPECT_EQ(spec.args()[13], text);
  }
  auto back = serveSpecFromJSON(toJSON(spec));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Model.Name, "qwen3:8b");
  EXPECT_EQ(back->KVGB, spec.KVGB);
  EXPECT_EQ(
      encodeJSON(toJSON(ServeSpec{{"a", "/p", "qwen3"}, "/e", "/r", 1, 128, 1, 1.5}), false),
      R"({"model":{"name":"a","path":"/p","type":"qwen3"},"engine":"/e","runtime_dir":"/r","port":1,"context":128,"batch":1,"kv_gb":1.5})");
}

TEST(ServeSpecCheck, RuntimeAndModelRefusalsInOrder) {
  testing::ServerHome h({"--memory-gib", "16"});
  testing::ScopedEnv sim("TARVINEL_SIMULATED_MACOS", h.mac);
  App app;
  app.Home = h.home;
  auto ok = spec(Context(), app, "tiny", 8011, 8192, 4, 14);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Engine, h.home + "/runtimes/v1/bin/tarvinel-engine");
  // With 16 given as the machine's memory, a budget of 14 was accepted above and 14.5 is refused,
  // so the limit lies between them.
  EXPECT_EQ(spec(Context(), app, "tiny", 8011, 8192, 4, 14.5).error().text(),
            "KV budget leaves too little system memory; lower --kv-gb");

  std::string engine = h.home + "/runtimes/v1/bin/tarvinel-engine";
  // The engine file is still there, but without execute permission it is reported just like a
  // missing one.
  ASSERT_EQ(::chmod(engine.c_str(), 0644), 0);
  auto noExec = spec(Context(), app, "tiny", 8011, 8192, 4, 1);
  EXPECT_EQ(errorCode(noExec.error()), "runtime_missing");
  EXPECT_EQ(noExec.error().text(), "runtime executable missing; run tarvinel update");

  testing::installRuntime(h.home, "v1", "26.0");
  EXPECT_EQ(spec(Context(), app, "tiny", 8011, 8192, 4, 1).error().text(), "runtime needs macOS 26.0");

  // The engine is gone along with the folder, yet the error names release.json, so that record is
  // read before the executable is looked at.
  fs::remove_all(h.home + "/runtimes/v1");
  EXPECT_EQ(spec(Context(), app, "tiny", 8011, 8192, 4, 1).error().text(),
            "open " + h.home + "/runtimes/v1/release.json: no such file or directory");

  ASSERT_TRUE(editConfig(app, [](Config& c) -> Result<void> {
    // An empty name means that no runtime is selected, which gives the same error code as a
    // missing executable.
    c.Runtime = "";
    return {};
  }));
  auto none = spec(Context(), app, "tiny", 8011, 8192, 4, 1);
  EXPECT_EQ(errorCode(none.error()), "runtime_missing");

  // The model is checked before the runtime.
  fs::remove(h.tmp / "models/tiny/tokenizer.json");
  // The configuration still has no runtime here, so checking in the other order would give
  // runtime_missing instead.
  EXPECT_EQ(spec(Context(), app, "tiny", 8011, 8192, 4, 1).error().text(), "model directory needs tokenizer.json");
}

TEST(LaunchAgent, EachHomeOtherThanTheDefaultHasALabelOfItsOwn) {
  // Keeps the user's home fixed and varies only the application's home, the one thing the label
  // should depend on here.
  auto label = [](const std::string& home) {
    App app;
    app.UserHome = "/Users/ada";
    app.Home = home;
    return agentLabel(app);
  };
  EXPECT_EQ(label("/Users/ada/Library/Application Support/Tarvinel"), "app.tarvinel.engine");
  // Twelve hex digits of the path's digest keep the label short, the same for one home on every
  // call, and different between homes.
  EXPECT_EQ(label("/Users/ada/work/tarvinel"),
            "app.tarvinel.home-" + platform::sha256Hex("/Users/ada/work/tarvinel").substr(0, 12) + ".engine");
  EXPECT_NE(label("/Users/ada/a"), label("/Users/ada/b"));
}

TEST(LaunchAgent, PropertyListIsEightEscapedLines) {
  // The program path and the home contain &, < and >, so escaping is checked in both places where
  // they are inserted.
  std::string plist = agentPlist(AgentLabel, "/Apps/T&T/tarvinel", "/Users/a<b>/Library/Application Support/Tarvinel",
                                 "/h/serve.json", "/h/manager.log");
  auto lines = split(plist, '\n');
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(plist.back(), '\n');
  EXPECT_EQ(lines[2], "<plist version=\"1.0\"><dict>");
  EXPECT_EQ(lines[3],
            "<key>Label</key><string>app.tarvinel.engine</string><key>ProgramArguments</key><array><string>/Apps/"
            "T&amp;T/tarvinel</string><string>__supervise</string><string>/h/serve.json</string></array>");
  EXPECT_EQ(lines[4],
            "<key>EnvironmentVariables</key><dict><key>TARVINEL_HOME</key><string>/Users/a&lt;b&gt;/Library/"
            "Application Support/Tarvinel</string></dict>");
  // launchd starts the job as soon as it is loaded and does not restart it after it exits.
  EXPECT_EQ(lines[5], "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>");
  EXPECT_EQ(lines[7], "</dict></plist>");
  EXPECT_EQ(xmlText("\"'\t\n\r"), "&#34;&#39;&#x9;&#xA;&#xD;");
  // A control character, an invalid byte and U+FFFE, which XML does not allow, each become U+FFFD.
  // The literal is split because a hex escape takes in following hex digits: "\x01b" would be read
  // as one character. The length 8 counts the bytes 1 + 1 + 1 + 1 + 1 + 3.
  EXPECT_EQ(xmlText(std::string("a\x01"
                                "b\xff"
                                "c\xef\xbf\xbe",
                                8)),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd");
  EXPECT_EQ(xmlText("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(LaunchAgent, AwaitPollsCleansUpAndHonoursCancellation) {
  int calls = 0, cleanups = 0;
  auto never = [&](const Context&) {
    ++calls;
    return Status{};
  };
  // The status never reports a running server, so the wait ends at its time limit. At least three
  // polls must fit into 350 ms, and the cleanup runs once.
  auto late = awaitRegisteredAgent(
      Context(), never, [&] { ++cleanups; }, 350ms);
  EXPECT_EQ(late.error().text(), "server did not start; see tarvinel logs and manager.log");
  EXPECT_EQ(cleanups, 1);
  EXPECT_GE(calls, 3);

  int n = 0;
  auto third = [&](const Context&) {
    Status s;
    // Reports a running server from the third poll only, so the wait has to get through two
    // negative answers first.
    s.Running = ++n == 3;
    return s;
  };
  EXPECT_TRUE(awaitRegisteredAgent(
      Context(), third, [&] { ++cleanups; }, 5s));
  Context canceled;
  canceled.cancel();
  auto stopped = awaitRegisteredAgent(
      canceled, never, [&] { ++cleanups; }, 5s);
  EXPECT_TRUE(isCanceled(stopped.error()));
  // Still 1 from the timeout: neither the successful wait nor the cancelled one ran the cleanup.
  EXPECT_EQ(cleanups, 1);
}

// Answers every request on the home's control socket with one canned HTTP response; a
// connection closed before its request (the client's check that someone listens) gets none.
struct FakeSupervisor {
  int fd = -1;
  std::thread thread;
  FakeSupervisor(const std::string& path, std::string response) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    // The response is captured by copy because the thread outlives the constructor's parameter.
    // The descriptor is reached through this, so the object must stay in place while the thread
    // runs.
    thread = std::thread([this, response] {
      // The loop ends when accept fails, which the destructor brings about. Closing in the loop
      // header covers connections that sent nothing as well.
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) {
        char buf[4096];
        // A read of 0 bytes means the client closed without a request. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a signal that would end the test
        // program.
        if (::read(c, buf, sizeof buf) > 0) (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~FakeSupervisor() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // A std::thread that is still joinable when destroyed terminates the program, so the
    // destructor waits for it here.
    thread.join();
  }
};

TEST(StatusClient, ReadsBodiesWhateverTheCodeAndRejectsOversizedOnes) {
  testing::TempDir tmp;
  App app;
  app.Home = tmp.path();
  std::string socket = *socketPath(app);
  // Before any socket exists, asking for the status gives "not running" rather than a failure.
  EXPECT_FALSE(currentStatus(Context(), app).Running);
  {
    // A socket file nobody listens on, as a killed supervisor leaves it: no server.
    ASSERT_TRUE(platform::listenUnix(socket, 1));  // closed at once; the file stays
    auto answer = control(Context(), app, "GET", "/status");
    ASSERT_FALSE(answer);
    EXPECT_EQ(errnoOf(answer.error()), ECONNREFUSED);
    EXPECT_FALSE(currentStatus(Context(), app).Running);
  }

  const std::string body = R"({"running":true,"ready":false,"model":"m","started":"2026-01-02T03:04:05.5+01:00"})"
                           "\n";
  {
    FakeSupervisor fake(socket, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body);
    // The reply has code 500, but its body is a valid status and is used.
    Status s = currentStatus(Context(), app);
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.Model, "m");
    ASSERT_TRUE(s.Started);
    // 03:04:05.5 at +01:00 is 02:04:05.5 UTC, that is 1767312000 s for the start of the day plus
    // 7445.5 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.Started->time_since_epoch()).count(),
              1767319445500LL);
  }
  {
    // The body is well-formed JSON that claims a running server, so Running being false below
    // shows that it was rejected for its size.
    std::string big = R"({"running":true,"model":")" + std::string(20000, 'x') + "\"}";
    FakeSupervisor fake(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                                    "\r\nConnection: close\r\n\r\n" + big);
    Status s = currentStatus(Context(), app);
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.Error, "Could not read server status");
    // A start time that is not set is written as the first instant of year 1, and the empty model
    // is left out.
    EXPECT_EQ(
        encodeJSON(toJSON(s), false),
        R"({"running":false,"ready":false,"started":"0001-01-01T00:00:00Z","error":"Could not read server status"})");
  }
  fs::remove_all(fs::path(socket).parent_path());
}

TEST(LogTail, LastTwelveLinesTrimmed) {
  testing::TempDir tmp;
  App app;
  app.Home = tmp.path();
  EXPECT_EQ(logTail(app), "No server logs yet.");
  testing::writeFile(tmp / "server.log", "one\ntwo\nthree\n\n\n");
  // Blank lines at the end are dropped, so they do not use up the twelve lines.
  EXPECT_EQ(logTail(app), "one\ntwo\nthree");
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\n";
  testing::writeFile(tmp / "server.log", many);
  auto tail = logTail(app);
  // The last 12 of 20 lines begin at 20 - 12 + 1 = 9. Comparing through the newline makes sure the
  // first line is whole.
  EXPECT_EQ(tail.substr(0, 8), "line 9\nl");
  EXPECT_EQ(split(tail, '\n').size(), 12u);
}

TEST(Supervisor, ExitDescriptions) {
  // Returns the raw wait status, which holds either an exit code or a signal. If exec fails, _exit
  // ends the child at once, so it cannot go on running the tests as a second copy of the program.
  auto statusOf = [](const char* script) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  EXPECT_EQ(platform::describeWaitStatus(statusOf("exit 3")), "exit status 3");
  // $$ is the shell's own process id, so the shell itself dies from the signal instead of exiting
  // with a code that stands for one.
  EXPECT_EQ(platform::describeWaitStatus(statusOf("kill -9 $$")), "signal: killed");
  EXPECT_EQ(platform::describeWaitStatus(statusOf("kill -TERM $$")), "signal: terminated");
}

}  // namespace
}  // namespace tarvinel::server
