// A folder held open by its descriptor: what is checked and deleted through it is the folder it
// was when opened, whatever becomes of its path meanwhile (a component swapped for a symbolic
// link is never followed).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/files.h"

namespace tarvinel::platform {

// What a file is, whatever its path: (device, inode).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class Folder {
 public:
  // The folder at path. With follow false, a path whose last component is a symbolic link is
  // refused (ELOOP) rather than followed; earlier components are followed either way.
  static Result<Folder> open(const std::string& path, bool follow);

  // Whether this folder is inner or one of the folders above it: the walk goes up from inner
  // through "..", comparing identities, to the root (across mount points: a folder holds what
  // is mounted inside it).
  bool holds(const Folder& inner) const;
  // Whether name in this folder is a regular file itself (a link to one is not).
  bool hasRegularFile(const std::string& name) const;

 private:
  Folder(UniqueFd fd, std::string path, FileIdentity identity)
      : fd_(std::move(fd)), path_(std::move(path)), identity_(identity) {}
  friend RemovalReport removeFolder(Folder folder);
  UniqueFd fd_;
  std::string path_;
  FileIdentity identity_;
};

// The text of the symbolic link at path, as readlink gives it.
Result<std::string> readLink(const std::string& path);

// Removes everything in the folder through its descriptor, going down with each subfolder
// opened without following a link and each entry unlinked relative to the folder that holds
// it: an entry swapped for a link on the way is removed as the link it now is. Then removes
// the folder itself, while its path still names it. What cannot be removed is reported; the
// rest goes on.
RemovalReport removeFolder(Folder folder);

}  // namespace tarvinel::platform
