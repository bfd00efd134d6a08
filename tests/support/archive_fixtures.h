// Runtime archives for tests, written entry by entry so that hostile ones can be made too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvinel::testing {

struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo } kind = Kind::File;
  std::string name;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
  std::int64_t claimedSize = -1;  // a size in the header that the data does not have
};

// Writes a gzip-compressed tar with the entries in order.
void writeTarGz(const std::string& path, const std::vector<ArchiveEntry>& entries);
// The same entries in a plain, uncompressed tar.
void writeTar(const std::string& path, const std::vector<ArchiveEntry>& entries);

// A runtime archive with an executable bin/tarvinel-engine (the given bytes) and lib/.
void writeRuntimeArchive(const std::string& path, const std::string& engine = "#!/bin/sh\nexit 0\n");

}  // namespace tarvinel::testing
