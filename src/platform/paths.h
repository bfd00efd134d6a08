// Lexical path handling, the same on every platform we build for.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvinel::platform {

// The shortest equivalent path by purely lexical processing: repeated separators and "."
// elements removed, "dir/.." pairs collapsed, ".." at the root dropped, no trailing separator.
// An empty path becomes ".".
std::string cleanPath(std::string_view path);
// Joins elements with "/" and cleans the result; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string joinPath(std::string_view a, std::string_view b, const Rest&... rest) {
  return joinPath(joinPath(a, b), rest...);
}
// An absolute, clean path; a relative one is taken against the current directory.
Result<std::string> absolutePath(std::string_view path);
std::string baseName(std::string_view path);
inline bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Whether a relative path from outside (a manifest's file name, an archive entry) names
// something strictly inside the folder it is joined to: not empty, not absolute, and once "."
// and ".." elements are resolved, neither the folder itself nor anything outside it.
bool isLocalPath(std::string_view path);
// A local path of exactly one element: no "/" or "\\", no NUL, not "." or "..".
bool isPlainFileName(std::string_view name);
std::string dirName(std::string_view path);

}  // namespace tarvinel::platform
