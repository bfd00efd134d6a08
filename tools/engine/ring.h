// The stand-in engine's distributed mode: a ring of TCP connections in MLX's order, each rank
// passing a 16-byte frame to the next for every token the head generates. Its failures end the
// process as MLX's ring does: "[ring] Couldn't connect" (exit 3) when a neighbour never comes,
// "[ring] connection to a peer was lost" (exit 4) when one goes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

struct RingSettings {
  int rank = 0;
  std::vector<std::string> hosts;  // each rank's first "ip:port", in rank order
  int tries = 5;                   // TARVINEL_ENGINE_RING_TRIES
  int waitMs = 1000;               // TARVINEL_ENGINE_RING_WAIT_MS, doubling after each try
  double hopDelay = 0;             // TARVINEL_ENGINE_HOP_DELAY seconds before each forward
  // A fault of this rank's (TARVINEL_ENGINE_FAULT_RANK), after this many token frames.
  enum class Fault { None, Crash, Hang, Exit0 } fault = Fault::None;
  int faultAfter = 0;
};

// The settings from MLX_RANK, MLX_HOSTFILE and the knobs; exits 2 with a line when the
// hostfile cannot be read.
RingSettings ringSettingsFromEnvironment();

class Ring {
 public:
  // Listens on this rank's address and connects in MLX's order: the last rank connects to the
  // head and then takes its left neighbour; every other rank takes its left neighbour and then
  // connects to the next. A watch on the right-hand connection ends the process when that
  // neighbour goes.
  explicit Ring(RingSettings settings);
  int size() const { return static_cast<int>(settings_.hosts.size()); }
  // The head: one frame round the ring (hello or token), back before it returns.
  void roundTrip(bool token);
  // The other ranks: each frame from the left goes on to the right, until the process ends.
  [[noreturn]] void forwardForever();

 private:
  void handled(bool token);
  RingSettings settings_;
  int left_ = -1, right_ = -1;
  std::mutex mu_;
  std::atomic<int> tokens_{0};
};

}  // namespace engine
