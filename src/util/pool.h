// The process-wide worker pool, created on first use and alive until the process ends.
// parallel_map runs fn(i) for i in [0, n) on the pool and returns the results in input
// order: each task fills its own slot, so nothing depends on scheduling. Workers must
// never touch Python objects; fn must not throw.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace qm {

// Runs `task(i)` for every i in [0, n) on the pool and waits for all of them.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

template <class R, class Fn>
std::vector<R> parallel_map(std::size_t n, Fn&& fn) {
  std::vector<R> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = fn(i); });
  return out;
}

// Runs `task(i)` for every i in [0, n) on the pool (one thread fewer than it has, the
// calling thread being busy meanwhile), handing the indices out in increasing
// order, and meanwhile calls `done(i)` on the calling thread for each i in increasing
// order as soon as task(i) has finished, so that the caller can use the results while
// later tasks still run. Returns when every task and every done has run. `done` must not
// throw either.
void parallel_for_in_order(std::size_t n, const std::function<void(std::size_t)>& task,
                           const std::function<void(std::size_t)>& done);

// As parallel_for_in_order, for a caller that may stop early: `done(i)` returns whether
// to go on. Once it has returned false no further done runs and no task not yet begun
// begins; the call returns false when the tasks already running have finished. Returns
// true when every done returned true.
bool parallel_for_in_order_while(std::size_t n, const std::function<void(std::size_t)>& task,
                                 const std::function<bool(std::size_t)>& done);

// The number of worker threads the pool runs (for benchmarks and reports).
std::size_t pool_concurrency();

}  // namespace qm
