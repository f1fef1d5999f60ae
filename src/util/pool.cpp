#include "util/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace qm {

namespace {

// The one process-wide arena, made on first use (a function-local static, so creation
// is thread-safe) and never destroyed before exit. Its threads run native work only.
tbb::task_arena& arena() {
  static tbb::task_arena* const instance = [] {
    auto* a = new tbb::task_arena();
    a->initialize();
    return a;
  }();
  return *instance;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (n == 1) {
    task(0);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
                      });
  });
}

std::size_t pool_concurrency() { return static_cast<std::size_t>(arena().max_concurrency()); }

}  // namespace qm
