// A throw-away home on a simulated Mac with a registered model and an installed runtime whose
// engine is the stand-in, ready to serve.
#pragma once

#include <netinet/in.h>

#include <map>
#include <string>

#include "test_support.h"

namespace tarvinel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// 127.0.0.1:port, for the tests' own sockets.
sockaddr_in loopbackAddress(int port);

// Installs a runtime folder (stand-in engine, lib/, release.json) under home/runtimes/version.
void installRuntime(const std::string& home, const std::string& version, const std::string& minMacOS = "15.0");

struct ServerHome {
  TempDir tmp;
  // The user's home folder (HOME) for every command; the tarvinel home is the default one in it.
  std::string userHome = tmp.path();
  std::string home = userHome + "/Library/Application Support/Tarvinel";
  std::string mac;
  std::map<std::string, std::string> env;
  int port = freePort();

  // macFlags go to make-mac; the model "tiny" is registered and runtime "v1" installed.
  explicit ServerHome(const std::vector<std::string>& macFlags = {});
  // Stops whatever server this home still runs, and any job the launchctl stand-in holds.
  ~ServerHome();

  Run run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const;
  std::string portText() const { return std::to_string(port); }
};

}  // namespace tarvinel::testing
