/*
 * Builds the App from environment variables and the user's folders, and holds the tables that
 * describe those variables and the home folder's entries. New settles and creates the home folder
 * first, then takes and checks the service URLs, and returns at the first failure it cannot work
 * around. The path helpers read the fields that New fills.
 */
#include "home/app.h"

#include <iterator>

#include "core/build_info.h"
#include "home/url_policy.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"

namespace tarvinel {

// A row can name several variables that share one description, so the count below is of rows, not
// variables.
const EnvironmentInfo kEnvironment[] = {
    {"TARVINEL_HOME", "the home folder (default: ~/Library/Application Support/Tarvinel)"},
    {"TARVINEL_API_URL", "the release service's base URL (https, or http to a loopback address)"},
    {"TARVINEL_HF_URL", "the Hugging Face hub's base URL (default: the public hub)"},
    {"TARVINEL_ERRORS", "json prints errors as {\"error\":{\"code\":...,\"message\":...}} on standard error"},
    {"TARVINEL_PREVIEW_HOME",
     "the folder of the preview's session file (default: tarvinel-preview in the user's cache folder)"},
    {"TARVINEL_MODELS_DIR", "an extra folder searched for cached models"},
    {"HF_TOKEN",
     "the Hugging Face access token for gated repositories (else the token file under HF_HOME or "
     "~/.cache/huggingface)"},
    {"HF_HOME, HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, TRANSFORMERS_CACHE, XDG_CACHE_HOME",
     "other tools' cache locations searched for models"},
    {"http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY", "the proxy for downloads, as libcurl reads them"},
};
const std::size_t kEnvironmentCount = std::size(kEnvironment);

// Names ending in a slash are folders, and one row can cover several files.
const HomeEntryInfo kHomeEntries[] = {
    {"config.json", "the models folder, the installed runtime version and the registered models"},
    {"config.lock, download.lock, launch.lock, server.lock", "lock files; only a held lock means anything"},
    {"serve.json", "what the launch agent's server serves"},
    {"engine.json", "the engine of the running supervisor, for recovery after a crash"},
    {"server.log", "the engine's output"},
    {"manager.log", "the supervisor's output when launchd runs it"},
    {"runtimes/", "installed engine runtimes, one folder per version"},
    {"downloads/", "downloaded runtime archives"},
    {"models/", "the default models folder, one folder per downloaded model"},
};
const std::size_t kHomeEntryCount = std::size(kHomeEntries);

std::string App::path(std::string_view name) const { return platform::joinPath(Home, name); }

Result<std::string> App::userHome() const {
  // The stored folder comes first; the platform is asked again only when it is empty, and that can
  // fail.
  if (!UserHome.empty()) return UserHome;
  return platform::userHomeDir();
}

Result<std::string> App::defaultHome() const {
  auto user = userHome();
  if (!user) return fail(user.error());
  return platform::joinPath(*user, "Library", "Application Support", "Tarvinel");
}

Result<App> New() {
  App app;
  // A failure here is not returned: with TARVINEL_HOME set the user's folder is not needed for the
  // home. Without it, defaultHome asks again and reports the error.
  if (auto user = platform::userHomeDir()) app.UserHome = *user;
  std::string home = platform::getEnv("TARVINEL_HOME");
  if (home.empty()) {
    auto fallback = app.defaultHome();
    if (!fallback) return fail(fallback.error());
    home = *fallback;
  }
  // A relative TARVINEL_HOME is fixed to a full path now, so later changes of the working
  // directory do not move it.
  auto abs = platform::absolutePath(home);
  if (!abs) return fail(abs.error());
  app.Home = *abs;
  // Mode 0700 gives access to the owner alone.
  if (auto s = platform::mkdirAll(app.Home, 0700); !s) return fail(s.error());

  app.API = platform::getEnv("TARVINEL_API_URL");
  if (app.API.empty()) app.API = std::string(defaultAPIURL());
  // The built-in default goes through the same check as a value from the environment.
  if (auto s = validURL(app.API); !s) return fail(s.error());

  app.HF = platform::getEnv("TARVINEL_HF_URL");
  // Empty is allowed and stays empty, without a check; only a given address must pass.
  if (!app.HF.empty()) {
    if (auto s = validURL(app.HF); !s) return fail(s.error());
  }
  app.PublicKey = std::string(releasePublicKey());
  return app;
}

}  // namespace tarvinel
