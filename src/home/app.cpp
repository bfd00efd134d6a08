#include "home/app.h"

#include "core/build_info.h"
#include "home/url_policy.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"

namespace tarvinel {

std::string App::path(std::string_view name) const { return platform::joinPath(Home, name); }

Result<std::string> App::userHome() const {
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
  if (auto user = platform::userHomeDir()) app.UserHome = *user;
  std::string home = platform::getEnv("TARVINEL_HOME");
  if (home.empty()) {
    auto fallback = app.defaultHome();
    if (!fallback) return fail(fallback.error());
    home = *fallback;
  }
  auto abs = platform::absolutePath(home);
  if (!abs) return fail(abs.error());
  app.Home = *abs;
  if (auto s = platform::mkdirAll(app.Home, 0700); !s) return fail(s.error());

  app.API = platform::getEnv("TARVINEL_API_URL");
  if (app.API.empty()) app.API = std::string(defaultAPIURL());
  if (auto s = validURL(app.API); !s) return fail(s.error());

  app.HF = platform::getEnv("TARVINEL_HF_URL");
  if (!app.HF.empty()) {
    if (auto s = validURL(app.HF); !s) return fail(s.error());
  }
  app.PublicKey = std::string(releasePublicKey());
  return app;
}

}  // namespace tarvinel
