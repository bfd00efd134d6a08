/*
 * Builds a one-way TCP ring from environment settings and moves fixed-size frames round it. The
 * constructor opens two connections, left_ for reading and right_ for writing. The head's
 * roundTrip writes and then reads, while the other ranks sit in forwardForever, reading and then
 * writing, so a frame comes back once it has crossed them all. Failed connects, sends and receives
 * end the process instead of returning an error, so callers have none to handle. Both paths finish
 * a frame in handled, which counts tokens and may set off a configured fault.
 */
#include "ring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace engine {

namespace {

// Frames carry no length field, so all ranks must agree on this size. Byte 0 holds the kind, 'T'
// or 'H'; roundTrip leaves the rest zero.
constexpr std::size_t kFrame = 16;
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SIGPIPE is ignored by the engine instead
#endif

int newSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without close-on-exec, a program started from this process could hold the connection open and
  // hide this rank's end from its neighbours.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An empty variable counts as unset, but text that isn't a number gives atoi's 0, not the
// fallback.
int envInt(const char* name, int otherwise) {
  std::string v = env(name);
  return v.empty() ? otherwise : std::atoi(v.c_str());
}

[[noreturn]] void lost() {
  std::fprintf(stderr, "[ring] connection to a peer was lost\n");
  // _Exit doesn't run atexit handlers or static destructors, which matters when the watch thread
  // calls this while other threads still run. It need not flush stdio either, hence the explicit
  // flush.
  std::fflush(nullptr);
  std::_Exit(4);
}

[[noreturn]] void couldNotConnect(const RingSettings& s, const std::string& what) {
  std::fprintf(stderr, "[ring] Couldn't connect (rank %d: %s)\n", s.rank, what.c_str());
  std::fflush(nullptr);
  std::_Exit(3);
}

sockaddr_in addressOf(const RingSettings& s, const std::string& hostPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const auto colon = hostPort.rfind(':');
  // inet_pton takes numeric IPv4 only, so a host name ends the process here.
  if (colon == std::string::npos || inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    couldNotConnect(s, "no address in " + hostPort);
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  return addr;
}

void sleepSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int listenOn(const RingSettings& s) {
  const sockaddr_in addr = addressOf(s, s.hosts[static_cast<std::size_t>(s.rank)]);
  int fd = newSocket();
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    couldNotConnect(s, "cannot listen on " + s.hosts[static_cast<std::size_t>(s.rank)] + ": " + std::strerror(errno));
  }
  return fd;
}

// Frames are tiny and each hop waits for the last, so Nagle's algorithm could hold one back; this
// sends it at once.
void noDelay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int connectTo(const RingSettings& s, int rank) {
  const std::string& to = s.hosts[static_cast<std::size_t>(rank)];
  const sockaddr_in addr = addressOf(s, to);
  int wait = s.waitMs;
  for (int i = 0; i < s.tries; ++i) {
    // Each try takes a new socket, because a socket's state after a failed connect is unspecified.
    int fd = newSocket();
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      noDelay(fd);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    // No sleep follows the last try: with 5 tries from 1000 ms the waits are 1000, 2000, 4000 and
    // 8000, 15 s in all.
    if (i + 1 < s.tries) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    wait *= 2;
  }
  couldNotConnect(s, "to " + to + " after " + std::to_string(s.tries) + " tries");
}

// Waits as long as all of a connect's tries would, at most.
int acceptFrom(const RingSettings& s, int listener) {
  long total = 0;
  // With the defaults this adds up to 31000 ms, as it also counts the wait that connectTo skips
  // after its last try. The cap below keeps the value within poll's int.
  for (int i = 0, wait = s.waitMs; i < s.tries; ++i, wait *= 2) total += wait;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::min<long>(total, 1 << 30))) != 1) {
    couldNotConnect(s, "no neighbour within " + std::to_string(total) + " ms");
  }
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) couldNotConnect(s, std::string("accept: ") + std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  noDelay(fd);
  return fd;
}

// TCP may deliver a frame in pieces, say 10 bytes and then 6, so this reads on until all 16 are
// in. A result of 0 means the peer closed the connection.
void readFrame(int fd, char* frame) {
  for (std::size_t got = 0; got < kFrame;) {
    ssize_t n = ::recv(fd, frame + got, kFrame - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      lost();
    }
    got += static_cast<std::size_t>(n);
  }
}

void writeFrame(int fd, const char* frame) {
  for (std::size_t put = 0; put < kFrame;) {
    // Where MSG_NOSIGNAL exists, a send to a closed peer returns an error and reaches lost,
    // instead of SIGPIPE killing the process.
    ssize_t n = ::send(fd, frame + put, kFrame - put, kSendFlags);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      lost();
    }
    put += static_cast<std::size_t>(n);
  }
}

}  // namespace

RingSettings ringSettingsFromEnvironment() {
  RingSettings s;
  s.rank = envInt("MLX_RANK", 0);
  std::ifstream in(env("MLX_HOSTFILE"));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value that is not an array, so a missing,
  // empty or malformed file ends in the check below.
  auto hosts = nlohmann::json::parse(text.str(), nullptr, false);
  if (!hosts.is_array() || hosts.size() < 2) {
    std::fprintf(stderr, "tarvinel-engine: MLX_HOSTFILE %s holds no ring of two or more ranks\n",
                 env("MLX_HOSTFILE").c_str());
    std::_Exit(2);
  }
  for (const auto& rank : hosts) {
    if (!rank.is_array() || rank.empty() || !rank[0].is_string()) {
      std::fprintf(stderr, "tarvinel-engine: MLX_HOSTFILE %s: each rank needs an \"ip:port\"\n",
                   env("MLX_HOSTFILE").c_str());
      std::_Exit(2);
    }
    s.hosts.push_back(rank[0].get<std::string>());
  }
  if (s.rank < 0 || s.rank >= static_cast<int>(s.hosts.size())) {
    std::fprintf(stderr, "tarvinel-engine: MLX_RANK %d is not a rank of the ring\n", s.rank);
    std::_Exit(2);
  }
  s.tries = std::max(1, envInt("TARVINEL_ENGINE_RING_TRIES", 5));
  s.waitMs = std::max(1, envInt("TARVINEL_ENGINE_RING_WAIT_MS", 1000));
  s.hopDelay = std::atof(env("TARVINEL_ENGINE_HOP_DELAY").c_str());
  if (!env("TARVINEL_ENGINE_FAULT_RANK").empty() && envInt("TARVINEL_ENGINE_FAULT_RANK", -1) == s.rank) {
    const std::pair<const char*, RingSettings::Fault> faults[] = {
        {"TARVINEL_ENGINE_CRASH_AFTER", RingSettings::Fault::Crash},
        {"TARVINEL_ENGINE_HANG_AFTER", RingSettings::Fault::Hang},
        {"TARVINEL_ENGINE_EXIT0_AFTER", RingSettings::Fault::Exit0}};
    // If several of these are set, the last in the table wins, with its own count.
    for (const auto& [name, fault] : faults) {
      if (env(name).empty()) continue;
      s.fault = fault;
      s.faultAfter = envInt(name, 0);
    }
  }
  return s;
}

Ring::Ring(RingSettings settings) : settings_(std::move(settings)) {
  const int n = size(), r = settings_.rank;
  const int listener = listenOn(settings_);
  // One rank must connect first, or all would wait in accept until they timed out. With three
  // ranks, 2 connects to 0, 0 accepts and connects to 1, 1 accepts and connects to 2, and 2
  // accepts. Listening beforehand lets a neighbour's connect complete before accept is called.
  if (r == n - 1) {
    right_ = connectTo(settings_, 0);
    left_ = acceptFrom(settings_, listener);
  } else {
    left_ = acceptFrom(settings_, listener);
    right_ = connectTo(settings_, r + 1);
  }
  ::close(listener);
  // Nothing comes from the right: readable there means that neighbour has gone.
  std::thread([fd = right_] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      char byte;
      // This lets a rank blocked reading from the left still notice that its right neighbour has
      // gone. Peeking leaves stray bytes queued, so poll returns at once next time and the pause
      // below prevents a busy loop.
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) lost();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stray bytes: look again later
    }
  }).detach();
}

void Ring::handled(bool token) {
  if (!token || settings_.fault == RingSettings::Fault::None) return;
  // fetch_add returns the old count, so with faultAfter 3 tokens 1 and 2 pass and the third sets
  // off the fault; 0 and 1 both mean the first.
  if (tokens_.fetch_add(1) + 1 < settings_.faultAfter) return;
  switch (settings_.fault) {
    case RingSettings::Fault::Crash: std::abort();
    case RingSettings::Fault::Exit0: std::fflush(nullptr); std::_Exit(0);
    // The sockets stay open during a hang, so neighbours see silence, not a lost connection.
    case RingSettings::Fault::Hang:
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case RingSettings::Fault::None: return;
  }
}

void Ring::roundTrip(bool token) {
  // Keeps one frame from this rank in flight at a time, so concurrent callers cannot read each
  // other's frames.
  std::lock_guard lock(mu_);
  char frame[kFrame] = {};
  frame[0] = token ? 'T' : 'H';
  sleepSeconds(settings_.hopDelay);
  writeFrame(right_, frame);
  readFrame(left_, frame);
  handled(token);
}

void Ring::forwardForever() {
  char frame[kFrame];
  for (;;) {
    readFrame(left_, frame);
    sleepSeconds(settings_.hopDelay);
    writeFrame(right_, frame);
    // The frame has already gone on, so a fault here doesn't withhold this token from the next
    // rank.
    handled(frame[0] == 'T');
  }
}

}  // namespace engine
