// Facts about the user and the running program, and the environment getter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarvinel::platform {

// The value of an environment variable, empty when unset. Every read of the environment goes
// through here.
std::string getEnv(std::string_view name);

// This process's environment as NAME=VALUE entries, in its own order.
std::vector<std::string> environment();

unsigned userID();
// $HOME, else the password database's entry; an error when neither gives one.
Result<std::string> userHomeDir();
// The per-user cache folder: ~/Library/Caches on macOS, $XDG_CACHE_HOME or ~/.cache elsewhere.
Result<std::string> userCacheDir();
Result<std::string> executablePath();
std::string hostName();

// Whether standard input (or standard error) is a terminal.
bool stdinIsTerminal();
bool stderrIsTerminal();
bool stdoutIsTerminal();

}  // namespace tarvinel::platform
