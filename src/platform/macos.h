// The seam between the program and macOS: the operating system we report and the system tools
// we run. TARVINEL_SIMULATED_MACOS=<folder> names a folder that stands in for the root of a Mac:
// the program then reports "darwin" and runs each tool from <folder>/<absolute path>.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "platform/process.h"

namespace tarvinel::platform {

// "darwin" on macOS and on a simulated Mac; otherwise the system the program was built for.
std::string hostOS();
// The processor architecture of the build: "arm64" or "amd64".
std::string buildArch();
// Where a macOS tool given by its absolute path lives on this machine.
std::string macToolPath(std::string_view absolutePath);
// Runs a macOS tool directly (no shell), capturing its standard output.
Result<ProcessResult> runMacTool(const Context& ctx, std::string_view absolutePath,
                                 const std::vector<std::string>& args);

}  // namespace tarvinel::platform
