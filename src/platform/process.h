// Child processes run to completion with captured output, bound to a Context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvinel::platform {

struct ProcessSpec {
  std::string path;               // the executable; run directly, never through a shell
  std::vector<std::string> args;  // arguments after the program name
  // The whole environment as NAME=VALUE entries; unset inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string stdinPath = "/dev/null";
  std::string workDir;         // empty keeps the current directory
  bool captureStderr = false;  // otherwise standard error goes to /dev/null
};

struct ProcessResult {
  int exitCode = -1;   // the exit status, or -1 when a signal ended the process
  int termSignal = 0;  // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
};

// Runs the program in a process group of its own and waits for it. When the context ends first,
// the whole group is killed and the context's error returned. A program that cannot be started
// fails with "fork/exec <path>: <reason>"; a failure exit status is not an error here.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec);

// A long-lived child (the engine): its own process group, so that an interrupt typed at the
// terminal reaches only its parent; standard input from /dev/null, standard output and error to
// the descriptor; the environment exactly as given; SIGINT, SIGTERM and SIGPIPE at their
// defaults and no signal blocked. Fails with "fork/exec <path>: <reason>".
struct ChildSpec {
  std::string path;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // NAME=VALUE entries
  int outputFd = -1;
};
Result<int> startChild(const ChildSpec& spec);
// Waits until the child has ended and returns its wait status (retrying after signals).
Result<int> waitChild(int pid);
// "exit status 3", "signal: killed": how a wait status reads in messages.
std::string describeWaitStatus(int waitStatus);
// Whether the wait status is a normal exit with status 0.
bool exitedCleanly(int waitStatus);

// A mark of when the process started, telling it apart from a later process that was given the
// same id; nullopt when no such process runs (a process that has ended but not been reaped
// counts as ended, once all its threads have: until then its files, sockets among them, are open).
std::optional<std::string> processStartMark(int pid);

// Sends the signal to the process; false when there is no such process.
bool signalProcess(int pid, int sig);

}  // namespace tarvinel::platform
