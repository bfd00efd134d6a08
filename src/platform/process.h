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
  std::string workDir;            // empty keeps the current directory
  bool captureStderr = false;     // otherwise standard error goes to /dev/null
};

struct ProcessResult {
  int exitCode = -1;    // the exit status, or -1 when a signal ended the process
  int termSignal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
};

// Runs the program in a process group of its own and waits for it. When the context ends first,
// the whole group is killed and the context's error returned. A program that cannot be started
// fails with "fork/exec <path>: <reason>"; a failure exit status is not an error here.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec);

// A mark of when the process started, telling it apart from a later process that was given the
// same id; nullopt when no such process runs (a process that has ended but not been reaped
// counts as ended).
std::optional<std::string> processStartMark(int pid);

// Sends the signal to the process; false when there is no such process.
bool signalProcess(int pid, int sig);

}  // namespace tarvinel::platform
