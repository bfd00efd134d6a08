/*
 * Prepares a home in which tarvinel can serve and clears it up afterwards. The ServerHome
 * constructor builds the simulated Mac, writes a model, installs a runtime and then records both
 * in the config; run passes the resulting environment to each command. The destructor stops the
 * server first and then kills what the simulated launchd still records, while the temporary folder
 * still exists.
 */
#include "server_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "home/config.h"
#include "model_fixtures.h"
#include "platform/files.h"
#include "server/control.h"

namespace tarvinel::testing {

namespace fs = std::filesystem;

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr.
  sockaddr_in addr = loopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void installRuntime(const std::string& home, const std::string& version, const std::string& minMacOS) {
  std::string dir = home + "/runtimes/" + version;
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/lib");
  // Overwriting lets a test install the same version twice, for instance with another minMacOS.
  fs::copy_file(ENGINE_BINARY, dir + "/bin/tarvinel-engine", fs::copy_options::overwrite_existing);
  Json release{
      {"version", version},
      {"os", "darwin"},
      {"arch", "arm64"},
      {"min_macos", minMacOS},
      {"runtime", Json{{"url", "https://example.com/r.tar.gz"}, {"sha256", std::string(64, 'a')}, {"size", 1}}},
      {"cli", Json{{"url", "https://example.com/t"}, {"sha256", std::string(64, 'a')}, {"size", 1}}},
      {"models", Json::array()}};
  writeFile(dir + "/release.json", encodeJSON(release) + "\n");
}

ServerHome::ServerHome(const std::vector<std::string>& macFlags) {
  mac = makeMac(tmp / "mac", macFlags);
  env = {{"TARVINEL_HOME", home}, {"TARVINEL_SIMULATED_MACOS", mac}};
  fs::create_directories(home);
  // Replacing the mode leaves the owner alone with access, whatever the umask gave the new folder.
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  std::string model = writeModelFolder(tmp / "models/tiny");
  installRuntime(home, "v1");
  App app;
  app.Home = home;
  (void)editConfig(app, [&](Config& c) -> Result<void> {
    c.Runtime = "v1";
    c.Models["tiny"] = Model{"tiny", model, "qwen3"};
    return {};
  });
}

// The members, tmp among them, are destroyed after this body, so the stop command still finds its
// home and config.
ServerHome::~ServerHome() {
  (void)runTarvinel({"stop"}, userHome, env);
  App app;
  app.Home = home;
  if (auto socket = server::socketPath(app)) fs::remove_all(fs::path(*socket).parent_path());
  // A job the stand-in still records (a failed start leaves none, but a test may stop early).
  std::error_code ec;
  // With an error code, a missing folder gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(mac + "/.macos-sim/launchd", ec)) {
    std::ifstream in(e.path());
    int pid = 0;
    // Text that is not a number is skipped, and so are zero and negative values, which kill would
    // take as process groups.
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
}

Run ServerHome::run(const std::vector<std::string>& args, std::map<std::string, std::string> extra) const {
  // Values in extra win over those of the home, and an empty one unsets the variable for this
  // command.
  auto all = env;
  for (auto& [k, v] : extra) all[k] = v;
  return runTarvinel(args, userHome, all);
}

}  // namespace tarvinel::testing
