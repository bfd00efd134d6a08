/*
 * Reworks paths purely as text, so symbolic links are not followed and nothing named has to exist;
 * only absolutePath asks the system, for the current directory. cleanPath does the reduction, and
 * joining, the local-path checks and dirName build on its result.
 */
#include "platform/paths.h"

#include <unistd.h>
#include <cerrno>

#include <vector>

namespace tarvinel::platform {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..". So "a/../../b"
      // becomes "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fail(Error::sys("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // getcwd ends its text with a NUL inside the larger buffer; the padding has to go before
  // joining.
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

bool isLocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  // Resolving first lets "a/../b" through as "b" and catches "a/../../b", which cleans to "../b".
  std::string clean = cleanPath(path);
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

bool isPlainFileName(std::string_view name) {
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  return isLocalPath(name) && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/a" gives "/" and not an empty path, which would
  // clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace tarvinel::platform
