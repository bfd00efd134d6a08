// The stand-in for the macOS tools of a simulated Mac: one program installed under the names
// sysctl, sw_vers and system_profiler inside the simulated root, answering from its facts file.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "facts.h"

namespace {

// Ties the name a tool is called by to its place below the simulated root; main strips macPath
// from the program's own path to find that root.
struct Tool {
  const char* name;
  const char* macPath;
};
constexpr Tool kTools[] = {
    {"sysctl", "/usr/sbin/sysctl"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"system_profiler", "/usr/sbin/system_profiler"},
};

// Returns an empty string on failure, which main then rejects as not installed. readlink adds no
// terminator, so the length comes from its result.
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Answers the arguments in order. An unknown name makes the exit status 1 but doesn't stop the
// rest, and -n affects just the names after it.
int sysctl(const std::map<std::string, std::string>& facts, const std::vector<std::string>& args) {
  bool valuesOnly = false;
  int status = 0;
  for (const auto& a : args) {
    if (a == "-n") {
      valuesOnly = true;
      continue;
    }
    std::string key;
    if (a == "hw.memsize")
      key = "memsize";
    else if (a == "hw.optional.arm64")
      key = "arm64";
    else if (a == "sysctl.proc_translated")
      key = "translated";
    else if (a == "machdep.cpu.brand_string")
      key = "brand";
    // A name outside the list and a listed one whose fact is absent give the same error, so
    // leaving out "translated" makes sysctl.proc_translated unknown.
    auto it = key.empty() ? facts.end() : facts.find(key);
    if (it == facts.end()) {
      std::cerr << "sysctl: unknown oid '" << a << "'\n";
      status = 1;
      continue;
    }
    std::cout << (valuesOnly ? "" : a + ": ") << it->second << '\n';
  }
  return status;
}

int swVers(const std::map<std::string, std::string>& facts, const std::vector<std::string>& args) {
  // A missing version prints as empty text and still exits 0.
  std::string version = facts.count("version") ? facts.at("version") : "";
  if (!args.empty() && args[0] == "-productVersion") {
    std::cout << version << '\n';
    return 0;
  }
  std::cout << "ProductName:\t\tmacOS\nProductVersion:\t\t" << version << "\nBuildVersion:\t\t24A335\n";
  return 0;
}

int systemProfiler(const std::map<std::string, std::string>& facts, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "SPDisplaysDataType" || args[1] != "-json") {
    std::cerr << "system_profiler: only SPDisplaysDataType -json is simulated\n";
    return 1;
  }
  // The delay is in seconds and may be a fraction: 0.5 waits half a second before any output.
  if (auto it = facts.find("profiler_delay"); it != facts.end()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(it->second)));
  }
  std::string chip = facts.count("brand") ? facts.at("brand") : "";
  // Metal is reported only when the fact is exactly "1"; a missing fact or other text means no
  // support.
  std::string metal = facts.count("metal") && facts.at("metal") == "1" ? "spdisplays_metal3" : "spdisplays_no";
  std::cout << "{\n  \"SPDisplaysDataType\" : [\n    {\n"
            << "      \"_name\" : \"" << chip << "\",\n"
            << "      \"spdisplays_mtlgpufamilysupport\" : \"" << metal << "\",\n"
            << "      \"spdisplays_vendor\" : \"sppci_vendor_Apple\",\n"
            << "      \"sppci_model\" : \"" << chip << "\"\n"
            << "    }\n  ]\n}\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = selfPath();
  // The tool is chosen by the name in argv[0], the root by the resolved executable path. A
  // symbolic link to a copy kept elsewhere therefore fails the path check.
  std::string invoked = argv[0];
  invoked = invoked.substr(invoked.rfind('/') + 1);
  for (const auto& tool : kTools) {
    if (invoked != tool.name) continue;
    std::string suffix = tool.macPath;
    // The path must be longer than the suffix, so /usr/sbin/sysctl itself is refused, while
    // /tmp/mac/usr/sbin/sysctl gives the root /tmp/mac.
    if (self.size() <= suffix.size() || self.compare(self.size() - suffix.size(), suffix.size(), suffix) != 0) {
      std::cerr << invoked << ": not installed inside a simulated Mac\n";
      return 1;
    }
    auto facts = macsim::readFacts(self.substr(0, self.size() - suffix.size()));
    std::vector<std::string> args(argv + 1, argv + argc);
    if (invoked == std::string("sysctl")) return sysctl(facts, args);
    if (invoked == std::string("sw_vers")) return swVers(facts, args);
    // Whatever remains of kTools lands here, so a new entry needs its own test above.
    return systemProfiler(facts, args);
  }
  std::cerr << "mac-tool: run it as sysctl, sw_vers or system_profiler inside a simulated Mac\n";
  return 2;
}
