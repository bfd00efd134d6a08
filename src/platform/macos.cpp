/*
 * Decides whether the program is on a Mac, real or simulated, and runs Mac tools through
 * runProcess at the path that fits; the simulated root is asked for again on each call.
 */
#include "platform/macos.h"

#include "platform/user.h"

namespace tarvinel::platform {

namespace {

std::string simulatedRoot() { return getEnv("TARVINEL_SIMULATED_MACOS"); }

}  // namespace

std::string hostOS() {
#ifdef __APPLE__
  return "darwin";
#else
  return simulatedRoot().empty() ? "linux" : "darwin";
#endif
}

std::string buildArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

// With a root of "/tmp/mac/", "/usr/bin/tool" becomes "/tmp/mac/usr/bin/tool". Trailing slashes go
// because the path brings its own leading one.
std::string macToolPath(std::string_view absolutePath) {
  std::string root = simulatedRoot();
  if (root.empty()) return std::string(absolutePath);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + std::string(absolutePath);
}

Result<ProcessResult> runMacTool(const Context& ctx, std::string_view absolutePath,
                                 const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.path = macToolPath(absolutePath);
  spec.args = args;
  return runProcess(ctx, spec);
}

}  // namespace tarvinel::platform
