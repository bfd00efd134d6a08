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
std::string dirName(std::string_view path);

}  // namespace tarvinel::platform
