// The entry: signals cancel the root context, one command runs, and a failure becomes one line
// (or the JSON error report) on standard error with exit status 1.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/error_report.h"
#include "platform/signals.h"
#include "platform/user.h"

int main(int argc, char** argv) {
  using namespace tarvinel;
  Context root;
  Result<void> status;
  {
    platform::SignalCanceller signals(root);
    std::vector<std::string> words(argv + 1, argv + argc);
    cli::Streams streams{std::cout,
                         std::cerr,
                         platform::stdinIsTerminal(),
                         platform::stderrIsTerminal(),
                         &std::cin,
                         platform::stdoutIsTerminal()};
    status = cli::Execute(root, words, streams);
    std::cout.flush();
    if (!status) {
      cli::reportError(std::cerr, status.error(), platform::getEnv("TARVINEL_ERRORS"));
      std::_Exit(1);
    }
  }
  return 0;
}
