// The application handle: where the home folder is, which release service and hub to talk to,
// and the key that verifies releases. Built once by New and never changed afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvinel {

struct App {
  std::string Home;       // absolute, clean
  std::string API;        // release service base URL
  std::string HF;         // hub base URL as set by the user; empty means the public hub
  std::string PublicKey;  // release verification key (standard base64)
  // The user's own home folder, read once by New (empty when it cannot be determined); tests
  // set it instead of the process's HOME.
  std::string UserHome;

  // A path inside the home folder, e.g. path("config.lock").
  std::string path(std::string_view name) const;
  // The home's own models folder, used when none is configured.
  std::string defaultModelsDir() const { return path("models"); }
  // UserHome, or the error that kept New from finding it.
  Result<std::string> userHome() const;
  // UserHome/Library/Application Support/Tarvinel: the home when TARVINEL_HOME names no other.
  Result<std::string> defaultHome() const;
};

// The environment variables tarvinel reads, and the entries of its home folder, as the manual
// lists them.
struct EnvironmentInfo {
  const char* name;
  const char* meaning;
};
extern const EnvironmentInfo kEnvironment[];
extern const std::size_t kEnvironmentCount;
struct HomeEntryInfo {
  const char* name;
  const char* meaning;
};
extern const HomeEntryInfo kHomeEntries[];
extern const std::size_t kHomeEntryCount;

// Builds the handle from the environment: the home folder (TARVINEL_HOME, else
// ~/Library/Application Support/Tarvinel) made absolute and created 0700, then TARVINEL_API_URL
// and TARVINEL_HF_URL checked by the URL policy.
Result<App> New();

}  // namespace tarvinel
