/*
 * Gathers the facts about the host and judges them. detect runs the macOS tools one after another
 * and turns each unmet requirement into an issue; on a Mac, an empty issue list is what makes it
 * supported. requireMac only reads that verdict, while requireInstallPlatform makes its own from
 * the system, architecture and version. A tool that fails yields empty text, so a fact that could
 * not be read counts as not met.
 */
#include "system/system.h"

#include <charconv>

#include "core/text.h"
#include "platform/files.h"
#include "platform/macos.h"

namespace tarvinel::system {

namespace {

constexpr const char* kIssueIntel = "An Apple Silicon Mac is required; Intel Macs are not supported.";
constexpr const char* kIssueMacOS = "The current Metal kernels require macOS 15 or later.";
constexpr const char* kIssueMetal = "Could not confirm Metal support. Run tarvinel doctor again before serving.";
constexpr const char* kIssueNotMac = "Local serving currently supports Apple Silicon Macs only.";

// A negative list: under a matching key, a string passes unless it is empty, a plain no or holds
// one of the negatives below. A value that is not a string confirms nothing here; hasMetal
// descends into it instead.
bool confirmsMetal(const std::string& name, const Json& value) {
  std::string key = toLower(name);
  if (key.find("metal") == std::string::npos && key != "spdisplays_mtlgpufamilysupport") return false;
  if (!value.is_string()) return false;
  std::string v = toLower(value.get<std::string>());
  if (v.empty() || v == "no" || v == "spdisplays_no") return false;
  for (const char* negative : {"unsupported", "not supported", "notsupported"}) {
    if (v.find(negative) != std::string::npos) return false;
  }
  return true;
}

// A decimal component; false when it is not one.
bool parseComponent(std::string_view text, long long& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits that fit: "15beta" stops early and is refused.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Json toJSON(const System& s) {
  Json j{{"os", s.OS}, {"arch", s.Arch}};
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Chip.empty()) j["chip"] = s.Chip;
  j["memory_bytes"] = s.MemoryBytes;
  j["free_disk_bytes"] = s.FreeDiskBytes;
  j["rosetta"] = s.Rosetta;
  j["metal"] = s.Metal;
  j["supported"] = s.Supported;
  j["issues"] = s.Issues;
  return j;
}

std::string output(const Context& ctx, std::string_view tool, const std::vector<std::string>& args) {
  auto result = platform::runMacTool(ctx, tool, args);
  if (!result || !result->ok()) return {};
  return std::string(trimSpace(result->out));
}

bool hasMetal(const Json& report) {
  if (report.is_object()) {
    for (const auto& [name, value] : report.items()) {
      if (confirmsMetal(name, value) || hasMetal(value)) return true;
    }
    return false;
  }
  if (report.is_array()) {
    for (const auto& item : report) {
      if (hasMetal(item)) return true;
    }
  }
  return false;
}

// Compares at most three components as numbers, a missing one counting as 0, so "15" meets "15.0".
// "14.7" against "15.0" is settled at 14 < 15, and "7" is never parsed. An empty version or a
// malformed component reached gives false.
bool versionAtLeast(std::string_view version, std::string_view minimum) {
  if (version.empty() || minimum.empty()) return false;
  auto a = split(version, '.');
  auto b = split(minimum, '.');
  for (std::size_t i = 0; i < 3; ++i) {
    long long x = 0, y = 0;
    if (i < a.size() && !parseComponent(a[i], x)) return false;
    if (i < b.size() && !parseComponent(b[i], y)) return false;
    if (x != y) return x > y;
  }
  return true;
}

System detect(const Context& caller, const std::string& home, Clock::duration toolLimit) {
  // One limit for all the tools together: a slow one leaves less time for those after it.
  Context ctx = caller.withTimeout(toolLimit);
  System s;
  s.OS = platform::hostOS();
  s.Arch = platform::buildArch();
  if (auto free = platform::UnixDisk().free(home)) s.FreeDiskBytes = *free;
  if (s.OS != "darwin") {
    s.Issues.push_back(kIssueNotMac);
    return s;
  }

  s.Version = output(ctx, "/usr/bin/sw_vers", {"-productVersion"});
  s.Rosetta = output(ctx, "/usr/sbin/sysctl", {"-n", "sysctl.proc_translated"}) == "1";
  // Asks about the hardware, so it holds even when this process is translated by Rosetta.
  bool appleSilicon = output(ctx, "/usr/sbin/sysctl", {"-n", "hw.optional.arm64"}) == "1";
  s.Chip = output(ctx, "/usr/sbin/sysctl", {"-n", "machdep.cpu.brand_string"});
  std::string memory = output(ctx, "/usr/sbin/sysctl", {"-n", "hw.memsize"});
  std::uint64_t bytes = 0;
  // Empty or partly numeric output leaves MemoryBytes as it was.
  if (auto [ptr, ec] = std::from_chars(memory.data(), memory.data() + memory.size(), bytes);
      ec == std::errc() && ptr == memory.data() + memory.size()) {
    s.MemoryBytes = bytes;
  }
  // An x86_64 build under Rosetta would otherwise report its own architecture and be refused by
  // requireInstallPlatform.
  if (appleSilicon) s.Arch = "arm64";
  std::string report = output(ctx, "/usr/sbin/system_profiler", {"SPDisplaysDataType", "-json"});
  if (auto parsed = parseJSON(report); parsed && parsed->is_object()) s.Metal = hasMetal(*parsed);

  if (!appleSilicon) s.Issues.push_back(kIssueIntel);
  if (!versionAtLeast(s.Version, "15.0")) s.Issues.push_back(kIssueMacOS);
  if (!s.Metal) s.Issues.push_back(kIssueMetal);
  // Has to follow the last issue added.
  s.Supported = s.Issues.empty();
  return s;
}

Result<void> requireMac(const System& s) {
  if (s.Supported) return {};
  return fail(Error(join(s.Issues, " ")));
}

// Leaves Metal and Supported out of it: a Mac whose Metal check failed can still install a
// runtime.
Result<void> requireInstallPlatform(const System& s) {
  if (s.OS == "darwin" && s.Arch == "arm64") {
    if (versionAtLeast(s.Version, "15.0")) return {};
    return fail(Error("runtime installation requires macOS 15 or later"));
  }
  return fail(Error("runtime installation requires an Apple Silicon Mac"));
}

}  // namespace tarvinel::system
