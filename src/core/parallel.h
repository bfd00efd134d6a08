// Independent steps spread over a few threads, for work that waits on the system per item
// (a stat or an open per folder of a large library).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarvinel {

// Calls step(i) for every i in [0, n), on the calling thread and up to seven more, each taking
// the next batch of indices as it finishes one (a batch of one for steps that are each a run of
// work); fewer than perThread steps a thread run where they are. step must be safe to call at
// once for different indices.
template <class Step>
void parallelFor(std::size_t n, std::size_t perThread, const Step& step, std::size_t batch = 64) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::min<std::size_t>({8, cores, std::max<std::size_t>(1, n / std::max<std::size_t>(perThread, 1))});
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) step(i);
    return;
  }
  batch = std::max<std::size_t>(batch, 1);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t from = next.fetch_add(batch); from < n; from = next.fetch_add(batch)) {
      for (std::size_t i = from; i < std::min(n, from + batch); ++i) step(i);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
}

}  // namespace tarvinel
