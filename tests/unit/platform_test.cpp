#include <gtest/gtest.h>

#include <sys/stat.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/macos.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_library.h"
#include "platform/sockets.h"
#include "test_support.h"

namespace tarvinel::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Paths, CleanIsLexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"/", "/"},           {"a/b/", "a/b"}, {"/a//b/./c", "/a/b/c"}, {"a/../..", ".."},
      {"/../x", "/x"}, {"a/b/../../c", "c"}, {"./", "."},     {"../a/./b/..", "../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath("/home", "Library", "Application Support", "Tarvinel"),
            "/home/Library/Application Support/Tarvinel");
  EXPECT_EQ(baseName("/a/config.lock"), "config.lock");
  EXPECT_EQ(dirName("/a/config.json"), "/a");
  EXPECT_EQ(dirName("config.json"), ".");
}

// Names from manifests, archives and shard indexes must stay inside the folder they are joined to.
TEST(Paths, LocalPathsAndPlainFileNames) {
  struct Case {
    std::string path;
    bool local, plain;
  };
  const Case cases[] = {
      {"model.safetensors", true, true},
      {"sub/model.safetensors", true, false},
      {"a/../b", true, false},
      {"./x", true, false},
      {"x/", true, false},
      {"..x", true, true},
      {"", false, false},
      {".", false, false},
      {"./", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/../../x", false, false},
      {"/etc/x", false, false},
      {"a\\b", true, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalPath(c.path), c.local) << c.path;
    EXPECT_EQ(isPlainFileName(c.path), c.plain) << c.path;
  }
}

// A library loaded at run time names itself, its path and the way out when it or one of its
// functions is missing; one that is there hands out its functions.
TEST(SharedLibraries, OpenByPathOrSayWhatIsMissing) {
  auto missing = SharedLibrary::open("libnothing", "/nonexistent/libnothing.so.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("load libnothing (/nonexistent/libnothing.so.1): "))
      << missing.error().text();
  EXPECT_TRUE(missing.error().text().ends_with("; reinstall tarvinel or its dependencies"));

#ifdef __linux__
  const char* libc = "libc.so.6";
#else
  const char* libc = "/usr/lib/libSystem.B.dylib";
#endif
  auto c = SharedLibrary::open("libc", libc);
  ASSERT_TRUE(c) << c.error().text();
  auto found = c->symbol("strlen");
  ASSERT_TRUE(found);
  EXPECT_EQ(reinterpret_cast<std::size_t (*)(const char*)>(*found)("four"), 4u);
  auto absent = c->symbol("tarvinel_no_such_function");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().text().find("no function tarvinel_no_such_function"), std::string::npos);
}

TEST(Files, MkdirAllCreatesPrivateFoldersAndKeepsExistingModes) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(tmp / "a/b/c", 0700));
  EXPECT_EQ(testing::fileMode(tmp / "a"), 0700u);
  EXPECT_EQ(testing::fileMode(tmp / "a/b/c"), 0700u);
  EXPECT_EQ(testing::fileMode(tmp.path()), 0755u);
  testing::writeFile(tmp / "file", "x");
  auto under = mkdirAll(tmp / "file/sub", 0700);
  ASSERT_FALSE(under);
  EXPECT_EQ(errnoOf(under.error()), ENOTDIR);
}

TEST(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  TempDir tmp;
  std::string target = tmp / "config.json";
  testing::writeFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(atomicWrite(target, "new", 0600));
  EXPECT_EQ(testing::readFile(target), "new");
  EXPECT_EQ(testing::fileMode(target), 0600u);
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST(Files, FailedAtomicWriteLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  // A non-empty folder in the target's place makes the rename fail, even for root.
  testing::writeFile(tmp / "target/keep", "kept");
  auto s = atomicWrite(tmp / "target", "bytes", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("rename ", 0), 0u) << s.error().text();
  EXPECT_EQ(testing::readFile(tmp / "target/keep"), "kept");
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"target"});
  // A missing folder fails before anything is written.
  EXPECT_FALSE(atomicWrite(tmp / "missing/file", "x", 0600));
}

// A lock file is never reached through a link or opened as anything but a regular file.
TEST(Files, LocksRefuseSymlinksAndSpecialFiles) {
  TempDir tmp;
  std::string dangling = tmp / "dangling.lock";
  fs::create_symlink(tmp / "elsewhere", dangling);
  auto viaLink = lockFile(dangling);
  ASSERT_FALSE(viaLink);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere")) << "the link's target was created";
  testing::writeFile(tmp / "target", "");
  fs::create_symlink(tmp / "target", tmp / "linked.lock");
  EXPECT_FALSE(lockFile(tmp / "linked.lock"));

  ASSERT_EQ(::mkfifo((tmp / "fifo.lock").c_str(), 0600), 0);
  auto fifo = lockFile(tmp / "fifo.lock");  // returns at once instead of blocking
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "open " + tmp / "fifo.lock" + ": not a regular file");
}

TEST(Files, LocksConflictInOneProcessAndDieWithTheirProcess) {
  TempDir tmp;
  std::string path = tmp / "config.lock";
  auto first = lockFile(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::fileMode(path), 0600u);
  auto second = lockFile(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another tarvinel operation is active (config.lock)");
  first->release();
  auto third = lockFile(path);
  ASSERT_TRUE(third);
  third->release();

  // A process that dies holding the lock leaves nothing stale behind.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = lockFile(path);
    ::_exit(held ? 0 : 1);  // exits without releasing
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lockFile(path));
  EXPECT_TRUE(std::filesystem::exists(path));  // lock files are never deleted
}

TEST(Process, CapturesOutputAndStatus) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", "echo out; echo err >&2; exit 3"};
  spec.captureStderr = true;
  auto r = runProcess(Context(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  spec.path = "/nonexistent/tool";
  auto missing = runProcess(Context(), spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(Process, DeadlineKillsTheWholeGroupPromptly) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  // The grandchild keeps the output pipe open; the group kill must end it too.
  spec.args = {"-c", "sleep 30 & sleep 30"};
  auto start = Clock::now();
  auto r = runProcess(Context().withTimeout(200ms), spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isDeadlineExceeded(r.error()));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Process, AKilledProcessHasEndedOnlyOnceItsThreadsHaveClosedItsSockets) {
  // A server killed outright: its leader turns zombie before its other threads are gone, and
  // those still hold its listening socket. Whoever waits for it to end then takes its port.
  for (int round = 0; round < 20; ++round) {
    auto listener = listenTCP("127.0.0.1", 0, 1);
    ASSERT_TRUE(listener);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::atomic<bool> spin{true};
      std::vector<std::thread> busy;
      for (int i = 0; i < 16; ++i)
        busy.emplace_back([&] {
          while (spin) {}
        });
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    listener->close();  // the child's copy is the only one left
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(processStartMark(pid));
    ASSERT_FALSE(loopbackPortFree(port));
    ASSERT_TRUE(signalProcess(pid, SIGKILL));
    while (processStartMark(pid)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(loopbackPortFree(port)) << "round " << round << ": the port was still held";
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(MacSeam, SimulatedRootChangesTheOSAndToolPaths) {
  {
    testing::ScopedEnv sim("TARVINEL_SIMULATED_MACOS", "/sim/mac/");
    EXPECT_EQ(hostOS(), "darwin");
    EXPECT_EQ(macToolPath("/usr/sbin/sysctl"), "/sim/mac/usr/sbin/sysctl");
  }
  testing::ScopedEnv none("TARVINEL_SIMULATED_MACOS", "");
#ifndef __APPLE__
  EXPECT_EQ(hostOS(), "linux");
#endif
  EXPECT_EQ(macToolPath("/usr/sbin/sysctl"), "/usr/sbin/sysctl");
}

}  // namespace
}  // namespace tarvinel::platform
