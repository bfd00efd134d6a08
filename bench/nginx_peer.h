// nginx as the benchmarks' peer proxy: one worker (as the gateway has one loop), no buffering
// either way, upstream keep-alive, and a location a route, each to an engine on this machine
// (the location's prefix replaced by "/").
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server_fixtures.h"

namespace bench {

class Nginx {
 public:
  Nginx(const std::string& dir, const std::vector<std::pair<std::string, int>>& routes)
      : prefix_(dir), port_(tarvinel::testing::freePort()) {
    std::filesystem::create_directories(prefix_ + "/logs");
    std::ofstream conf(prefix_ + "/nginx.conf");
    conf << "worker_processes 1;\ndaemon off;\npid " << prefix_ << "/nginx.pid;\nerror_log " << prefix_
         << "/logs/error.log;\nevents { worker_connections 8192; }\nhttp {\n  access_log off;\n";
    for (std::size_t i = 0; i < routes.size(); ++i) {
      conf << "  upstream e" << i << " { server 127.0.0.1:" << routes[i].second << "; keepalive 128; }\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    keepalive_requests 100000;\n";
    for (std::size_t i = 0; i < routes.size(); ++i) {
      conf << "    location " << routes[i].first << " { proxy_pass http://e" << i
           << "/; proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_buffering off;"
           << " proxy_request_buffering off; }\n";
    }
    conf << "  }\n}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      std::string c = prefix_ + "/nginx.conf";
      execl("/usr/sbin/nginx", "nginx", "-p", prefix_.c_str(), "-c", c.c_str(), nullptr);
      execlp("nginx", "nginx", "-p", prefix_.c_str(), "-c", c.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  std::string prefix_;
  int port_;
  int pid_ = -1;
};

}  // namespace bench
