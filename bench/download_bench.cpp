// The downloader against its peers, side by side on the same files in one run, with the
// release-kit service in a process of its own on loopback:
// - download (transfer, SHA-256 while the bytes arrive, fsync, rename) against
//   curl -o, openssl dgst -sha256 and sync of the file: the same work done by the usual tools;
// - download against the same transfer without the checksum (the cost of verification);
// - fileHash against openssl dgst -sha256 on a cached file (the physical limit on an
//   unthrottled loopback is the hash speed, so this is the ceiling of the first figure too);
// - the bandwidth limit's average over 30 seconds;
// - peak memory before and after downloading a file hundreds of times larger than the buffers.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench_support.h"
#include "platform/http.h"
#include "releases/downloader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvinel::Clock;
using tarvinel::Context;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr double kLimitMbps = 40;
std::string gDir, gURL, gSha, gServedFile;
pid_t gServer = -1;

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// In a child about to become the service: its address line is not part of the report.
void quiet() {
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
}

// Starts a release-kit service in a process of its own, serving the named file of the root;
// returns its process id and port.
std::pair<pid_t, std::string> startService(const std::string& file, const std::string& portName) {
  std::ofstream(gDir + "/root/release.json")
      << R"({"version":"bench","os":"darwin","arch":"arm64","min_macos":"15.0","runtime":{"file":")" << file
      << R"("},"models":[]})";
  std::string portFile = gDir + "/" + portName;
  pid_t pid = fork();
  if (pid == 0) {
    quiet();
    execl(RELEASE_KIT_BINARY, RELEASE_KIT_BINARY, "serve", "--root", (gDir + "/root").c_str(), "--port-file",
          portFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 300 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(20ms);
  std::string port;
  std::ifstream(portFile) >> port;
  return {pid, port};
}

void setup() {
  char dir[] = "/tmp/tarvinel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::exit(1);
  gDir = dir;
  fs::create_directories(gDir + "/root");
  gServedFile = gDir + "/root/blob";
  {
    std::ofstream out(gServedFile, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < kFileBytes / chunk.size(); ++i) {
      for (std::size_t k = 0; k < chunk.size(); k += 8) {
        std::uint64_t v = rng();
        std::memcpy(chunk.data() + k, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  gSha = *tarvinel::releases::fileHash(gServedFile);
  auto [pid, port] = startService("blob", "port");
  gServer = pid;
  gURL = "http://127.0.0.1:" + port + "/files/blob";
}

void BM_Download(benchmark::State& state) {
  std::string dest = gDir + "/ours";
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(dest);
    double before = cpuSeconds(RUSAGE_SELF);
    if (!tarvinel::releases::download(Context(), gURL, gSha, kFileBytes, dest, 0))
      state.SkipWithError("download failed");
    cpu += cpuSeconds(RUSAGE_SELF) - before;
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The same transfer into a file, without the checksum, the fsync or the rename's checks.
void BM_DownloadWithoutVerify(benchmark::State& state) {
  std::string dest = gDir + "/plain";
  for (auto _ : state) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    tarvinel::platform::HttpRequest req;
    req.url = gURL;
    auto r =
        tarvinel::platform::httpFetch(Context(), req, nullptr, [&](std::string_view piece) -> tarvinel::Result<bool> {
          return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        });
    ::fsync(fd);
    ::close(fd);
    if (!r) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_CurlOpensslSync(benchmark::State& state) {
  std::string dest = gDir + "/peer";
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(dest);
    double before = cpuSeconds(RUSAGE_CHILDREN);
    bool ok = bench::spawnAndWait({"/usr/bin/curl", "-s", "-f", "-o", dest, gURL}) &&
              bench::spawnAndWait({"/usr/bin/openssl", "dgst", "-sha256", dest}) &&
              bench::spawnAndWait({"/bin/sync", dest});
    cpu += cpuSeconds(RUSAGE_CHILDREN) - before;
    if (!ok) state.SkipWithError("peer failed");
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_FileHash(benchmark::State& state) {
  for (auto _ : state) {
    if (!tarvinel::releases::fileHash(gServedFile)) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_OpensslDgst(benchmark::State& state) {
  bench::runCommand(state, {"/usr/bin/openssl", "dgst", "-sha256", gServedFile});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_Download)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlOpensslSync)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadWithoutVerify)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileHash)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Downloads for 30 seconds at the limit and returns the average rate in Mbit/s.
double limitedAverage() {
  std::size_t bytes = static_cast<std::size_t>(kLimitMbps * 1e6 / 8 * 30);
  std::string dest = gDir + "/limited";
  // The first `bytes` of the served file, as its own artifact.
  std::string root = gDir + "/root/limited";
  {
    std::ifstream in(gServedFile, std::ios::binary);
    std::string data(bytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(root, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
  }
  // The service serves what release.json names; a second one on the same root serves this file.
  auto [server, port] = startService("limited", "port2");
  std::string sha = *tarvinel::releases::fileHash(root);
  auto start = Clock::now();
  auto ok = tarvinel::releases::download(Context(), "http://127.0.0.1:" + port + "/files/limited", sha,
                                         static_cast<std::int64_t>(bytes), dest, kLimitMbps);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return ok ? bytes * 8 / 1e6 / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  long rssBefore = maxRSSKiB();
  benchmark::Initialize(&argc, argv);
  bench::Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  long rssAfter = maxRSSKiB();
  double average = limitedAverage();
  kill(gServer, SIGTERM);
  waitpid(gServer, nullptr, 0);

  auto& t = reporter.times;
  auto& c = reporter.counters;
  double mib = kFileBytes / 1048576.0;
  std::printf("\nloopback http, %0.f MiB file (no network limit: the hash speed bounds both):\n", mib);
  std::printf(
      "  download with verification %.0f MiB/s, curl -o + openssl dgst + sync %.0f MiB/s: %.2f x throughput "
      "(goal >= 0.9 x)\n",
      mib / (t["BM_Download"] / 1000), mib / (t["BM_CurlOpensslSync"] / 1000),
      t["BM_CurlOpensslSync"] / t["BM_Download"]);
  std::printf("  CPU time per download %.2f s, peer %.2f s: %.2f x (goal <= 1.2 x)\n", c["BM_Download"],
              c["BM_CurlOpensslSync"], c["BM_Download"] / c["BM_CurlOpensslSync"]);
  std::printf("  download and verify %.0f ms, transfer alone %.0f ms: %.2f x (goal <= 1.05 x)\n", t["BM_Download"],
              t["BM_DownloadWithoutVerify"], t["BM_Download"] / t["BM_DownloadWithoutVerify"]);
  std::printf("fileHash %.0f MiB/s, openssl dgst -sha256 %.0f MiB/s: %.2f x (goal >= 0.9 x)\n",
              mib / (t["BM_FileHash"] / 1000), mib / (t["BM_OpensslDgst"] / 1000),
              t["BM_OpensslDgst"] / t["BM_FileHash"]);
  std::printf("bandwidth limit %.0f Mbit/s: 30-second average %.2f Mbit/s, %.1f %% off (goal within 5 %%)\n",
              kLimitMbps, average, 100 * std::abs(average - kLimitMbps) / kLimitMbps);
  std::printf("peak memory: %ld KiB before the transfers, %ld KiB after them (each of %.0f MiB)\n", rssBefore, rssAfter,
              mib);
  return std::system(("rm -rf " + gDir).c_str()) == 0 ? 0 : 1;
}
