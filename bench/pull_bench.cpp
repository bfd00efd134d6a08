// Pulls of several files at once, side by side in one run against the release-kit service on
// loopback, through the real program (`tarvinel pull`):
// - a model of 4 shards of 256 MiB from a server that holds each connection to 25 MB/s, pulled
//   one file after another (--connections 1) and four at a time (goal: at most 0.35 x the time,
//   and within 5 % of 4 x 25 MB/s);
// - 4 shards of 16 MiB with --limit-mbps 40: the average of all connections together (goal:
//   within 5 % of 40 Mbit/s);
// - 16 shards of 16 MiB, unthrottled: peak resident memory of the pull with --connections 1 and
//   with --connections 16 (goal: the same);
// - the same 4 x 256 MiB from nginx with `limit_rate 25000000` per connection, pulled with
//   --connections 4, beside four `curl -o` in parallel from the same nginx, each followed by
//   `openssl dgst -sha256` since the pull verifies what it wrote, and a sync of the four since it
//   makes them durable (goal: at most 1.03 x the curls' time, and within 5 % of 4 x 25 MB/s unless
//   the curls fall short too).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/json.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "releases/downloader.h"
#include "releases/manifest.h"
#include "server.h"
#include "server_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tarvinel::Clock;

std::string gDir;
extern "C" char** environ;

struct Outcome {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs tarvinel with the arguments and waits; its wall time and peak resident memory.
Outcome runPull(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TARVINEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  auto started = Clock::now();
  std::fflush(stdout);  // or the child's freopen writes what is buffered a second time
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execve(raw[0], raw.data(), environ);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  o.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

// A servable model of n weight shards of the given size (and its small files), served from
// disk; the shards' connections are held to bytesPerSecond (0: not at all).
std::int64_t publish(releasekit::Server& server, tarvinel::Json& models, const std::string& name, int n,
                     std::size_t bytes, double bytesPerSecond) {
  std::string folder =
      tarvinel::testing::writeModelFolder(gDir + "/served/" + name, {.shards = n, .bytesPerShard = bytes});
  tarvinel::records::ModelRelease m;
  m.Name = name;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string file = e.path().filename().string();
    bool weights = file.ends_with(".safetensors");
    server.setFile("/files/" + name + "/" + file, e.path().string(),
                   releasekit::Fault{.bytesPerSecond = weights ? bytesPerSecond : 0});
    m.Files.push_back({file, server.base() + "/files/" + name + "/" + file, *tarvinel::releases::fileHash(e.path()),
                       static_cast<std::int64_t>(fs::file_size(e.path()))});
  }
  models.push_back(tarvinel::releases::toJSON(m));
  return m.Bytes();
}

bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

// nginx on a free loopback port serving dir under /files/, each connection held to 25 MB/s;
// stopped by its destructor.
class Nginx {
 public:
  explicit Nginx(const std::string& dir) : prefix_(gDir + "/nginx") {
    fs::create_directories(prefix_ + "/logs");
    port_ = tarvinel::testing::freePort();
    std::ofstream conf(prefix_ + "/nginx.conf");
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << prefix_
         << "/nginx.pid;\nerror_log " << prefix_ << "/logs/error.log;\nevents { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << prefix_ << "/tmp;\n"
         << "  proxy_temp_path " << prefix_ << "/tmp;\n  fastcgi_temp_path " << prefix_ << "/tmp;\n"
         << "  uwsgi_temp_path " << prefix_ << "/tmp;\n  scgi_temp_path " << prefix_ << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location /files/ {\n      alias " << dir
         << "/;\n      limit_rate 25000000;\n    }\n  }\n}\n";
    conf.close();
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf = prefix_ + "/nginx.conf";
      execl("/usr/sbin/nginx", "nginx", "-p", prefix_.c_str(), "-c", conf.c_str(), nullptr);
      execlp("nginx", "nginx", "-p", prefix_.c_str(), "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100 && !portOpen(port_); ++i) usleep(20000);
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && portOpen(port_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The model folder's files as a release served by nginx under /files/<folder name>/.
std::int64_t publishFrom(const Nginx& nginx, tarvinel::Json& models, const std::string& name,
                         const std::string& folder) {
  tarvinel::records::ModelRelease m;
  m.Name = name;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string file = e.path().filename().string();
    m.Files.push_back({file, nginx.base() + "/files/" + fs::path(folder).filename().string() + "/" + file,
                       *tarvinel::releases::fileHash(e.path()), static_cast<std::int64_t>(fs::file_size(e.path()))});
  }
  models.push_back(tarvinel::releases::toJSON(m));
  return m.Bytes();
}

// Four `curl -o` at once, each followed by `openssl dgst -sha256` of what it wrote, then a sync:
// a pull verifies what it wrote and makes it durable before it registers the model.
Outcome curlPeers(const std::vector<std::string>& urls) {
  fs::create_directories(gDir + "/curl");
  std::string script;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::string out = gDir + "/curl/" + std::to_string(i);
    script += "(curl -sf -o " + out + " " + urls[i] + " && openssl dgst -sha256 " + out + " >/dev/null) & ";
  }
  script += "wait; sync";
  auto started = Clock::now();
  int rc = std::system(script.c_str());
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  o.ok = rc == 0;
  fs::remove_all(gDir + "/curl");
  return o;
}

Outcome pull(const std::string& name, const std::vector<std::string>& flags) {
  fs::remove_all(gDir + "/home");
  std::vector<std::string> args = {"pull", name};
  args.insert(args.end(), flags.begin(), flags.end());
  return runPull(args);
}

}  // namespace

int main() {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gDir = dir;
  setenv("TARVINEL_HOME", (gDir + "/home").c_str(), 1);
  setenv("HOME", gDir.c_str(), 1);

  releasekit::Server server;
  tarvinel::Json models = tarvinel::Json::array();
  const std::int64_t big = publish(server, models, "four", 4, 256u << 20, 25e6);
  const std::int64_t small = publish(server, models, "limited", 4, 16u << 20, 0);
  publish(server, models, "sixteen", 16, 16u << 20, 0);
  tarvinel::Json manifest = tarvinel::testing::baseManifest();
  manifest["models"] = models;
  server.set("/v1/releases/stable", tarvinel::testing::signedEnvelope(manifest));
  // The same four 256 MiB shards, from nginx.
  Nginx nginx(gDir + "/served");
  std::vector<std::string> shardUrls;
  if (nginx.running()) {
    publishFrom(nginx, models, "nginx-four", gDir + "/served/four");
    for (const auto& e : fs::directory_iterator(gDir + "/served/four")) {
      std::string file = e.path().filename().string();
      if (file.ends_with(".safetensors")) shardUrls.push_back(nginx.base() + "/files/four/" + file);
    }
    manifest["models"] = models;
    server.set("/v1/releases/stable", tarvinel::testing::signedEnvelope(manifest));
  }
  setenv("TARVINEL_API_URL", server.base().c_str(), 1);

  Outcome one = pull("four", {"--connections", "1"});
  Outcome four = pull("four", {"--connections", "4"});
  Outcome limited = pull("limited", {"--connections", "4", "--limit-mbps", "40"});
  Outcome mem1 = pull("sixteen", {"--connections", "1"});
  Outcome mem16 = pull("sixteen", {"--connections", "16"});
  if (std::getenv("PROBE")) {
    Outcome tiny = pull("limited", {"--connections", "4"});
    std::printf("probe: 64 MiB unthrottled %.2f s\n", tiny.seconds);
  }
  if (!(one.ok && four.ok && limited.ok && mem1.ok && mem16.ok)) {
    std::fprintf(stderr, "a pull failed\n");
    return 1;
  }
  double mbps = static_cast<double>(big) / four.seconds / 1e6;
  std::printf(
      "4 x 256 MiB, each connection held to 25 MB/s: one after another %.1f s, four at once %.1f s: "
      "%.2f x (goal: at most 0.35 x); %.1f MB/s, %.1f %% of 4 x 25 MB/s (goal: within 5 %%)\n",
      one.seconds, four.seconds, four.seconds / one.seconds, mbps, 100.0 * mbps / 100.0);
  double limitedMbps = static_cast<double>(small) * 8 / limited.seconds / 1e6;
  std::printf(
      "4 x 16 MiB at --limit-mbps 40 over four connections: %.2f Mbit/s on average, %.1f %% of the limit "
      "(goal: within 5 %%)\n",
      limitedMbps, 100.0 * limitedMbps / 40.0);
  std::printf("16 x 16 MiB unthrottled: peak memory %.1f MiB with --connections 1, %.1f MiB with 16 (goal: the same)\n",
              mem1.peakMiB, mem16.peakMiB);
  if (!nginx.running()) {
    std::printf("nginx: not started (install it with tools/install-deps.sh bench)\n");
  } else {
    Outcome ours = pull("nginx-four", {"--connections", "4"});
    Outcome peers = curlPeers(shardUrls);
    double shards = 4.0 * (256u << 20);
    double ideal = shards / 100e6;
    std::printf(
        "4 x 256 MiB from nginx, limit_rate 25000000 per connection: tarvinel pull --connections 4 %.2f s "
        "(%.1f MB/s, %.1f %% of 4 x 25 MB/s)%s; four curl -o + openssl dgst -sha256 in parallel, then sync, %.2f s "
        "(%.1f MB/s, %.1f %%)%s: %.2f x; ideal %.2f s (goal: at most 1.03 x the curls, within 5 %% of the cap)\n",
        ours.seconds, shards / ours.seconds / 1e6, 100.0 * ideal / ours.seconds, ours.ok ? "" : " FAILED",
        peers.seconds, shards / peers.seconds / 1e6, 100.0 * ideal / peers.seconds, peers.ok ? "" : " FAILED",
        ours.seconds / peers.seconds, ideal);
  }
  fs::remove_all(gDir);
  return 0;
}
