// The gateway beside nginx in front of the same engine, in one run:
// - streams of server-sent events (36 events, 5 ms apart) asked for directly from the engine,
//   through nginx (proxy_pass, buffering off, upstream keep-alive) and through the gateway, at 1
//   and at 64 at a time: the time to the first byte and to the end, and what each proxy adds to
//   the direct figure (median and 90th percentile), and each proxy's own CPU time per stream;
// - streams per second at 64 at a time, against the direct figure;
// - 1,000 idle keep-alive connections held open on each proxy: its resident memory before and
//   after.
// The same client (libcurl's multi interface on one thread) asks all three.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/text.h"
#include "nginx_peer.h"
#include "server_fixtures.h"
#include "stream_rounds.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvinel::strprintf;

using bench::cpuNs;
using bench::percentile;
using bench::Round;
using bench::runRound;

const std::string kBody = R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hello"}]})";

// Streams from url, asked for with kBody, timed to their first byte.
Round runRound(const std::string& url, int concurrency, int total) {
  return runRound(bench::StreamAsk{url, kBody}, concurrency, total);
}

struct Figures {
  double first50, first90, total50, total90, perSecond;
};

Figures figures(const Round& r) {
  std::vector<double> first, total;
  for (const auto& s : r.samples) {
    first.push_back(s.firstMs);
    total.push_back(s.totalMs);
  }
  return {percentile(first, 0.5), percentile(first, 0.9), percentile(total, 0.5), percentile(total, 0.9),
          static_cast<double>(r.samples.size()) / r.seconds};
}

// Resident memory of the process and its children, in KiB.
long residentKiB(int pid) {
  long total = 0;
  std::vector<int> pids = {pid};
  std::ifstream children(strprintf("/proc/%d/task/%d/children", pid, pid));
  for (int child; children >> child;) pids.push_back(child);
  for (int p : pids) {
    std::ifstream status(strprintf("/proc/%d/status", p));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
  }
  return total;
}

// n keep-alive connections, each after one answered request, held until the vector goes.
std::vector<int> idleConnections(int port, int n, const std::string& path) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      break;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (write(fd, req.data(), req.size()) < 0) break;
    char buf[1024];
    if (read(fd, buf, sizeof buf) <= 0) break;
    fds.push_back(fd);
  }
  return fds;
}

void printRow(const char* what, const Figures& f) {
  std::printf("  %-9s first byte %7.2f ms (p90 %7.2f)   whole %8.2f ms (p90 %8.2f)   %6.1f streams/s\n", what,
              f.first50, f.first90, f.total50, f.total90, f.perSecond);
}

// The gap in each round, gateway minus nginx: its median over the rounds, the middle half of
// them, and in how many the gateway was ahead.
void printGaps(const std::vector<double>& first, const std::vector<double>& whole) {
  auto line = [](const char* what, const std::vector<double>& gaps) {
    const auto ahead = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 0; });
    std::printf("    %s: %+.2f ms (middle half %+.2f to %+.2f), gateway ahead in %td of %zu\n", what,
                percentile(gaps, 0.5), percentile(gaps, 0.25), percentile(gaps, 0.75), ahead, gaps.size());
  };
  std::printf("  gateway minus nginx, round by round (median of the rounds):\n");
  line("first byte", first);
  line("whole     ", whole);
}

}  // namespace

int main() {
  tarvinel::testing::ServerHome home;
  auto gateway = bench::startStreamGateway(home, 30);
  const std::string viaGateway = strprintf("http://127.0.0.1:%d/v1/chat/completions", home.port);
  if (runRound(viaGateway, 1, 1).failed != 0 &&
      !tarvinel::testing::eventually([&] { return runRound(viaGateway, 1, 1).failed == 0; })) {
    std::printf("the gateway did not answer\n");
    return 1;
  }
  std::smatch m;
  std::string log = tarvinel::testing::readFile(home.home + "/logs/tiny.log");
  if (!std::regex_search(log, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) {
    std::printf("no engine port in its log\n");
    return 1;
  }
  const int enginePort = std::stoi(m[1]);
  bench::Nginx nginx(home.tmp / "nginx", {{"/", enginePort}});
  const std::string direct = strprintf("http://127.0.0.1:%d/v1/chat/completions", enginePort);
  const std::string viaNginx = strprintf("http://127.0.0.1:%d/v1/chat/completions", nginx.port());
  tarvinel::testing::eventually([&] { return runRound(viaNginx, 1, 1).failed == 0; });

  std::printf(
      "Streams of 36 server-sent events 5 ms apart from the stand-in engine (the client, the engine and\n"
      "both proxies on this machine's 2 cores; one client for all):\n");
  Figures results[2][3];
  const int concurrency[2] = {1, 64};
  // Enough that the medians move by less than the differences they are read for: at 1 stream,
  // some hundredths of a millisecond. In many short rounds: the machine's own drift from round
  // to round is larger than the gap between the proxies, so only a figure paired round by round
  // can be read.
  const int totals[2] = {120, 5120};
  const int reps[2] = {12, 16};
  for (int c = 0; c < 2; ++c) {
    std::printf("%d at a time, %d streams each:\n", concurrency[c], totals[c]);
    // Interleaved, so that a slow moment of the machine falls on all three alike, and the two
    // proxies take turns at going first.
    Round rounds[3];
    // Gateway minus nginx, median against median, in each round.
    std::vector<double> firstGap, wholeGap;
    // What each proxy itself spent on the CPU, over its own rounds.
    double cpu[3] = {0, 0, 0};
    const int pids[3] = {0, nginx.pid(), gateway->pid()};
    const std::string* urls[3] = {&direct, &viaNginx, &viaGateway};
    for (int rep = 0; rep < reps[c]; ++rep) {
      Figures f[3];
      const int order[2][3] = {{0, 1, 2}, {0, 2, 1}};
      for (int i : order[rep % 2]) {
        const double before = pids[i] ? cpuNs(pids[i], i == 1) : 0;
        Round r = runRound(*urls[i], concurrency[c], totals[c] / reps[c]);
        if (pids[i]) cpu[i] += cpuNs(pids[i], i == 1) - before;
        f[i] = figures(r);
        rounds[i].samples.insert(rounds[i].samples.end(), r.samples.begin(), r.samples.end());
        rounds[i].seconds += r.seconds;
        rounds[i].failed += r.failed;
      }
      firstGap.push_back(f[2].first50 - f[1].first50);
      wholeGap.push_back(f[2].total50 - f[1].total50);
    }
    const char* names[3] = {"direct", "nginx", "gateway"};
    for (int i = 0; i < 3; ++i) {
      results[c][i] = figures(rounds[i]);
      printRow(names[i], results[c][i]);
      if (rounds[i].failed) std::printf("  (%s: %d streams failed)\n", names[i], rounds[i].failed);
    }
    const Figures& d = results[c][0];
    const Figures& n = results[c][1];
    const Figures& g = results[c][2];
    std::printf(
        "  added over direct, median: first byte nginx %+.2f ms, gateway %+.2f ms; whole nginx %+.2f ms, "
        "gateway %+.2f ms (goal: gateway at most nginx)\n",
        n.first50 - d.first50, g.first50 - d.first50, n.total50 - d.total50, g.total50 - d.total50);
    printGaps(firstGap, wholeGap);
    std::printf(
        "  CPU time per stream, the proxy's own (its kernel work on the sockets included): nginx %.0f us, "
        "gateway %.0f us\n",
        cpu[1] / 1000 / std::max<double>(rounds[1].samples.size(), 1),
        cpu[2] / 1000 / std::max<double>(rounds[2].samples.size(), 1));
  }
  std::printf(
      "Streams per second at 64 at a time: gateway %.1f, direct %.1f: %.2f x (goal: at least 0.9 x); "
      "nginx %.2f x\n",
      results[1][2].perSecond, results[1][0].perSecond, results[1][2].perSecond / results[1][0].perSecond,
      results[1][1].perSecond / results[1][0].perSecond);

  long gatewayBefore = residentKiB(gateway->pid()), nginxBefore = residentKiB(nginx.pid());
  auto gatewayIdle = idleConnections(home.port, 1000, "/health");
  auto nginxIdle = idleConnections(nginx.port(), 1000, "/health");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long gatewayAfter = residentKiB(gateway->pid()), nginxAfter = residentKiB(nginx.pid());
  std::printf(
      "1,000 idle keep-alive connections (%zu to the gateway, %zu to nginx held open): gateway %ld -> %ld KiB "
      "(+%.1f KiB each), nginx %ld -> %ld KiB (+%.1f KiB each)\n",
      gatewayIdle.size(), nginxIdle.size(), gatewayBefore, gatewayAfter,
      static_cast<double>(gatewayAfter - gatewayBefore) /
          static_cast<double>(std::max<std::size_t>(gatewayIdle.size(), 1)),
      nginxBefore, nginxAfter,
      static_cast<double>(nginxAfter - nginxBefore) / static_cast<double>(std::max<std::size_t>(nginxIdle.size(), 1)));
  for (int fd : gatewayIdle) close(fd);
  for (int fd : nginxIdle) close(fd);
  gateway->signal(SIGINT);
  gateway->wait();
  return 0;
}
