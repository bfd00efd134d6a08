// The machine's facts and the verdict on whether it can serve. Plain values; gathering them is
// system/system.h's job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvinel::records {

struct System {
  std::string OS;
  std::string Arch;
  std::string Version;  // macOS product version, e.g. 15.1
  std::string Chip;     // processor brand string
  std::uint64_t MemoryBytes = 0;
  std::uint64_t FreeDiskBytes = 0;
  bool Rosetta = false;
  bool Metal = false;
  bool Supported = false;
  std::vector<std::string> Issues;
};

}  // namespace tarvinel::records
