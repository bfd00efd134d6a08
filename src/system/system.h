// The machine's facts, gathered from the operating system's own tools, and the verdict on
// whether it can serve: Apple silicon, macOS 15 or later and working Metal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "records/system_facts.h"

namespace tarvinel::system {

// The machine's facts are a plain value the dashboard shares (records/).
using records::System;

Json toJSON(const System& s);

inline constexpr std::chrono::seconds kToolTimeLimit{8};

// Never fails: a tool that is missing, fails or runs past the shared time limit leaves its
// fact empty, zero or false, and the issues say what follows from that. The tools run under a
// child of ctx, so a cancelled caller stops waiting at once; the caller checks ctx afterwards
// before relying on the facts.
System detect(const Context& ctx, const std::string& home, Clock::duration toolLimit = kToolTimeLimit);

// The tool's standard output with white space trimmed, or empty text on any failure.
std::string output(const Context& ctx, std::string_view tool, const std::vector<std::string>& args);

// Whether a graphics report (system_profiler's JSON) confirms Metal support anywhere in it.
bool hasMetal(const Json& report);

// Dotted version comparison over the first three components; false when either is empty or a
// component is not a decimal integer.
bool versionAtLeast(std::string_view version, std::string_view minimum);

// Fails with the issues joined by single spaces unless the machine is supported.
Result<void> requireMac(const System& s);
// The platform check before installing a runtime.
Result<void> requireInstallPlatform(const System& s);

}  // namespace tarvinel::system
