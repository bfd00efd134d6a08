/*
 * Starts child processes with posix_spawn and follows them to their end. runProcess checks the
 * context, opens its pipes, spawns the child, drains its output and only then reaps it; a third
 * pipe lets a cancellation interrupt the poll that waits for output. startChild returns as soon as
 * the child is started and leaves waitChild to collect it by process id. Both put the child in a
 * process group of its own.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include "platform/files.h"

extern char** environ;

namespace tarvinel::platform {

namespace {

// A pipe whose ends close themselves.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // A failed open leaves both ends at -1, which ok() reports and the close methods skip.
    if (!openPipe(fd)) fd[0] = fd[1] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool ok() const { return fd[0] >= 0; }
  void closeRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    // With -1 stored, a second close does nothing, so the destructor cannot close an unrelated
    // descriptor that has since been given the same number.
    fd[0] = -1;
  }
  void closeWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

// The longest time poll may sleep: without limit (-1) when the context gives no remaining time,
// otherwise the time left, capped at a minute so that it fits an int. Rounding up matters: 0.4 ms
// left becomes 1, where 0 would make the caller's loop spin. After a capped wait the loop simply
// polls again.
int pollTimeoutMillis(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// A child gets descriptors 0, 1 and 2 and nothing else, whatever other threads or libraries
// (libcurl, libmicrohttpd, open streams) hold at the moment of the spawn. Added last, so the
// actions before it have already placed the child's standard descriptors.
short closeTheRestInChild(posix_spawn_file_actions_t* actions) {
#if defined(__APPLE__)
  (void)actions;
  // Here the closing is a spawn flag, so the caller has to combine the returned value into its
  // attribute flags.
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__)
  // glibc offers a file action instead, which closes everything from 3 up when its turn in the
  // list comes; no flag is needed.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return 0;
#else
#error "no way to close inherited descriptors in a spawned child on this system"
#endif
}

// Kills the child with its whole group, then reaps it so that no zombie stays. The group id equals
// the child's pid because it was spawned with group 0, and the negative id reaches descendants
// still in that group. Call it only while the child is unreaped: afterwards the id may belong to
// another process.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Starts the child with stdin from spec.stdinPath, stdout into out and stderr into err (or
// /dev/null), in a process group of its own with default signal handling.
Result<pid_t> spawnChild(const ProcessSpec& spec, const Pipe& out, const Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, spec.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (spec.captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so a relative stdinPath is opened from the
  // parent's directory, before the change to workDir.
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());
  short closeFlags = closeTheRestInChild(&actions);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are set back to their defaults
  // explicitly. The empty mask likewise undoes any blocking inherited from the spawning thread.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which killGroup
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | closeFlags);

  // argv and envp point into these strings, so each store is filled before a pointer is taken from
  // it and stays alive until the spawn returns.
  std::vector<std::string> argvStore;
  argvStore.push_back(spec.path);
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = spec.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // An environment that is set but empty reaches the child empty; only an unset one passes on
  // environ.
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(Error::sys("fork/exec", spec.path, rc));
  return pid;
}

// Reads the child's output until both pipes close; the context ending (which writes to wake)
// kills the child's group.
Result<void> readOutput(const Context& ctx, pid_t pid, Pipe& out, Pipe& err, const Pipe& wake, ProcessResult& result) {
  char buf[65536];
  // End of file comes only when no process holds the write ends, so a descendant that inherited
  // them keeps this loop going after the child itself has exited.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // poll skips entries with a negative descriptor. A closed stream can therefore keep its slot,
    // and index 0 remains stdout and index 1 stderr.
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {wake.fd[0], POLLIN, 0}};
    int n = ::poll(fds, 3, pollTimeoutMillis(ctx));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      killGroup(pid);
      return fail(Error::sys("poll", "", e));
    }
    // Checked after each poll, whatever ended it: output, a timeout or the wake byte. That byte is
    // never read, since a finished context leaves the loop here.
    if (ctx.done()) {
      killGroup(pid);
      return fail(ctx.check().error());
    }
    for (int k = 0; k < 2; ++k) {
      // Any event counts, not just POLLIN: a closed writer may show up as a hangup alone, and the
      // read that follows returns 0 and retires the pipe.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (k == 0 ? out : err).closeRead();
      }
    }
  }
  return {};
}

// The output is closed; the process may still be running, so wait in short steps that notice
// the context ending.
Result<void> waitForExit(const Context& ctx, pid_t pid, const std::string& path, ProcessResult& result) {
  // The pause doubles up to a cap: 1, 2, 4, 8, 16, 32, then 50 ms. A child that exits right after
  // closing its output is noticed quickly, and a lingering one costs about twenty checks a second.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
      }
      return {};
    }
    if (got < 0 && errno != EINTR) return fail(Error::sys("wait", path, errno));
    // A failed sleep is treated as the end of the context, so the group is killed and the child
    // reaped before the error is returned.
    if (auto s = ctx.sleep(step); !s) {
      killGroup(pid);
      return fail(s.error());
    }
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec) {
  if (auto s = ctx.check(); !s) return fail(s.error());
  Pipe out, err, wake;
  if (!out.ok() || !err.ok() || !wake.ok()) return fail(Error::sys("pipe", "", errno));
  auto pid = spawnChild(spec, out, err);
  if (!pid) return fail(pid.error());
  // The parent's copies of the write ends must go before reading starts; while they are open, the
  // reads would never see end of file.
  out.closeWrite();
  err.closeWrite();
  // Without capture the child writes to /dev/null, so this end is retired at once and result.err
  // stays empty.
  if (!spec.captureStderr) err.closeRead();

  int wakeFd = wake.fd[1];
  // reg is declared after the pipes and so destroyed before them, while the descriptor its
  // callback writes to is still open.
  auto reg = ctx.onCancel([wakeFd] {
    char b = 1;
    (void)!::write(wakeFd, &b, 1);
  });

  ProcessResult result;
  if (auto read = readOutput(ctx, *pid, out, err, wake, result); !read) return fail(read.error());
  if (auto waited = waitForExit(ctx, *pid, spec.path, result); !waited) return fail(waited.error());
  return result;
}

std::optional<std::string> processStartMark(int pid) {
  if (pid <= 0) return std::nullopt;
#ifdef __APPLE__
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  // The call can succeed with size 0 when no process has this id, so the return code alone is not
  // enough.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0 || info.kp_proc.p_stat == SZOMB) {
    return std::nullopt;
  }
  const timeval& t = info.kp_proc.p_starttime;
  // The microseconds are not padded (5 s and 40 µs give "5.40"), so marks are for comparing for
  // equality, not for ordering.
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec);
#else
  // /proc/<pid>/stat: "pid (command) state ppid ..."; the command may hold spaces and
  // parentheses, so the fields are counted from the last ')'. The start time is field 22.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // What follows the ')' begins at field 3, so rest[n] is field n + 3: the state is rest[0], the
  // thread count rest[17] and the start time rest[19]. Hence the minimum of 20 entries.
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> rest;
  for (std::string f; fields >> f;) rest.push_back(f);
  if (rest.size() < 20) return std::nullopt;
  // A killed process's leader turns zombie while its other threads are still exiting, and they
  // share its open files: until the last one is gone, its listening socket still holds the port.
  // The thread count (field 20) falls to one only once they all are.
  if ((rest[0] == "Z" || rest[0] == "X") && std::atoi(rest[17].c_str()) <= 1) return std::nullopt;
  // Linux counts this in clock ticks since boot, so a mark distinguishes processes only within one
  // boot.
  return rest[19];
#endif
}

// kill gives 0 and negative ids a group meaning; the guard keeps the signal to one process. False
// also covers a refusal for lack of permission.
bool signalProcess(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

// Returns the pid without waiting, so the caller has to collect the child with waitChild. outputFd
// is only duplicated into the child and remains the caller's to close.
Result<int> startChild(const ChildSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, spec.outputFd, 1);
  // Both streams share one open file and its offset, so output and errors land in the order they
  // are written.
  posix_spawn_file_actions_adddup2(&actions, spec.outputFd, 2);
  short closeFlags = closeTheRestInChild(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | closeFlags);

  std::vector<std::string> argStore{spec.path};
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = spec.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::sys("fork/exec", spec.path, rc));
  return static_cast<int>(pid);
}

Result<int> waitChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::sys("wait", std::to_string(pid), errno));
  }
  // This is the raw status, not an exit code; exitedCleanly and describeWaitStatus decode it.
  return status;
}

bool exitedCleanly(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    // strsignal's wording depends on the system, so the two commonest endings have fixed text and
    // the others only get a lower-case first letter: "Hangup" becomes "hangup".
    std::string name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : ::strsignal(sig);
    if (sig != SIGKILL && sig != SIGTERM && !name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return "unknown exit";
}

}  // namespace tarvinel::platform
