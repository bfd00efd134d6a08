// make-mac DIR [--memory-gib N] [--macos VERSION] [--chip TEXT] [--intel] [--rosetta]
//              [--no-metal] [--profiler-delay SECONDS] [--without TOOL]...
// Creates (or refreshes) a folder that stands in for the root of a Mac: the tool stand-ins at
// their macOS paths and the facts they answer from. Point TARVINEL_SIMULATED_MACOS at it.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "facts.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::cerr << "usage: make-mac DIR [--memory-gib N] [--macos VERSION] [--chip TEXT] [--intel] [--rosetta]\n"
               "                [--no-metal] [--profiler-delay SECONDS] [--without TOOL]...\n"
               "TOOL is one of sysctl, sw_vers, system_profiler, launchctl\n";
  return 2;
}

// readlink writes no terminating zero, so the string is built from the returned length. When the
// link cannot be read, the tools are looked for in the current directory.
fs::path selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? fs::path(std::string(buf, static_cast<size_t>(n))).parent_path() : fs::path(".");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  fs::path root = fs::absolute(argv[1]);
  double memoryGiB = 16;
  std::string macos = "15.1", chip;
  bool intel = false, rosetta = false, metal = true;
  std::string profilerDelay = "0";
  std::set<std::string> without;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the option's value, so the loop never takes that value for an option itself. It
    // ends the program with status 2 when no argument is left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "make-mac: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--memory-gib")
      memoryGiB = std::stod(value());
    else if (a == "--macos")
      macos = value();
    else if (a == "--chip")
      chip = value();
    else if (a == "--intel")
      intel = true;
    else if (a == "--rosetta")
      rosetta = true;
    else if (a == "--no-metal")
      metal = false;
    else if (a == "--profiler-delay")
      profilerDelay = value();
    else if (a == "--without")
      without.insert(value());
    else
      return usage();
  }
  if (chip.empty()) chip = intel ? "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz" : "Apple M2 Pro";

  // The facts are kept as text. The memory size goes from GiB to bytes, so 16 becomes 17179869184,
  // and a fraction such as 0.5 becomes 536870912.
  std::map<std::string, std::string> facts{
      {"memsize", std::to_string(static_cast<std::uint64_t>(memoryGiB * 1073741824.0))},
      {"brand", chip},
      {"version", macos},
      {"metal", metal ? "1" : "0"},
      {"profiler_delay", profilerDelay},
  };
  // An Intel Mac has neither of the Apple-silicon keys.
  if (!intel) {
    facts["arm64"] = "1";
    // Since this sits inside the branch for Apple silicon, --rosetta changes nothing when --intel
    // is also given.
    facts["translated"] = rosetta ? "1" : "0";
  }

  std::error_code ec;
  fs::create_directories(root / ".macos-sim", ec);
  fs::path tool = selfDir() / "mac-tool";
  // The destinations have no leading slash, because joining an absolute path to root with / would
  // discard root and point at the real system directories.
  const std::pair<const char*, const char*> installs[] = {
      {"sysctl", "usr/sbin/sysctl"},
      {"sw_vers", "usr/bin/sw_vers"},
      {"system_profiler", "usr/sbin/system_profiler"},
      {"launchctl", "bin/launchctl"},
  };
  for (const auto& [name, rel] : installs) {
    fs::path dest = root / rel;
    // Removal comes before both skips below, so refreshing a folder with --without also takes away
    // a tool that an earlier run installed.
    fs::remove(dest, ec);
    if (without.count(name)) continue;
    fs::path source = std::string(name) == "launchctl" ? selfDir() / "launchctl" : tool;
    if (!fs::exists(source)) continue;  // a stand-in that is not built yet
    fs::create_directories(dest.parent_path(), ec);
    if (!fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec)) {
      std::cerr << "make-mac: install " << dest << ": " << ec.message() << "\n";
      return 1;
    }
  }
  if (!macsim::writeFacts(root.string(), facts)) {
    std::cerr << "make-mac: cannot write " << macsim::factsPath(root.string()) << "\n";
    return 1;
  }
  // Standard output carries just the absolute root, while errors go to standard error, so a script
  // can capture the path.
  std::cout << root.string() << "\n";
  return 0;
}
