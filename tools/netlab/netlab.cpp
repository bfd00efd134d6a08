// netlab N: a lab of N network namespaces standing in for N Macs, for trying the ring by hand
// (Linux, as root). It prints each Mac's namespace and addresses, writes the ring's hostfile
// (each rank on port 5000) to ./hostfile.json, and removes everything on Ctrl-C.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "netns.h"
#include "server/distributed.h"

int main(int argc, char** argv) {
  const int n = argc == 2 ? std::atoi(argv[1]) : 0;
  if (n < 2 || n > 16) {
    std::fprintf(stderr, "usage: netlab N (2 to 16 Macs)\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto lab = tarvinel::testing::Lab::make("cli", n);
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().text().c_str());
    return 1;
  }
  const std::string hostfile = std::filesystem::absolute("hostfile.json");
  if (auto written = tarvinel::server::writeHostfile(hostfile, (*lab)->hostfile(5000)); !written) {
    std::fprintf(stderr, "netlab: %s\n", written.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    std::printf("Mac %d: namespace %s, control %s, ring %s\n", i, (*lab)->ns(i).c_str(),
                (*lab)->controlAddress(i).c_str(), (*lab)->ringAddress(i).c_str());
  }
  std::printf("hostfile %s\nCtrl-C removes the lab.\n", hostfile.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
