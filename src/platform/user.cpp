/*
 * Answers questions about the user, the environment and the running program by asking the system
 * on each call. The folder lookups build on one another: userCacheDir() uses userHomeDir(), which
 * uses getEnv(), so a changed HOME also moves a cache folder that is derived from it.
 */
#include "platform/user.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/macos.h"
#include "platform/paths.h"

extern char** environ;

namespace tarvinel::platform {

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

unsigned userID() { return static_cast<unsigned>(::getuid()); }

Result<std::string> userHomeDir() {
  if (auto home = getEnv("HOME"); !home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives a zero return with found left null, so both are tested. The
  // strings in pw point into buf, hence the copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return fail(Error("$HOME is not defined"));
}

Result<std::string> userCacheDir() {
  if (hostOS() != "darwin") {
    // A relative value is ignored: "cache" leads to ~/.cache, "/var/cache/me" is used as it
    // stands.
    if (auto xdg = getEnv("XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  }
  auto home = userHomeDir();
  if (!home) return home;
  return hostOS() == "darwin" ? joinPath(*home, "Library", "Caches") : joinPath(*home, ".cache");
}

Result<std::string> executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  // With no buffer and size 0 this call only stores the needed size, terminator included, which is
  // why the path is cut at its first zero byte afterwards.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail(Error("cannot find executable"));
  path.resize(path.find('\0'));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(Error::sys("realpath", path, errno));
  return std::string(resolved);
#else
  char buf[PATH_MAX];
  // readlink() adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::sys("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace tarvinel::platform
