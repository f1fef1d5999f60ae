#include "util/pool.h"

// Waiting for the workers to end is what makes the pool survive fork(); oneTBB keeps it
// behind this switch.
#define TBB_PREVIEW_WAITING_FOR_WORKERS 1

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

namespace {

// A forked child inherits the scheduler's bookkeeping but none of its worker threads, so
// a pool used before fork() would run every task on the child's one thread. Before each
// fork the pool is therefore shut down with its workers joined, and whichever process
// next needs it, parent or child, makes a fresh one with all its threads.
struct Pool {
  // Guards every other member. Held across fork() by the forking thread, so that no
  // pool is made or entered while one is being shut down.
  std::mutex mutex;
  // Signalled when `users` drops to zero.
  std::condition_variable idle;
  std::size_t users = 0;  // parallel_for calls running on `arena`
  tbb::task_scheduler_handle* handle = nullptr;
  tbb::task_arena* arena = nullptr;
  bool fork_handlers_installed = false;
};

// Never destroyed: workers may still be winding down when static destructors run.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

void before_fork() {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  // A pool in use is not torn down under its callers; a fork waits for them.
  p.idle.wait(lock, [&] { return p.users == 0; });
  if (p.arena != nullptr) {
    p.arena->terminate();
    delete p.arena;
    p.arena = nullptr;
    // Joins the workers. Should it fail, the pool is made again all the same and a
    // child merely runs with fewer threads.
    (void)tbb::finalize(*p.handle, std::nothrow);
    delete p.handle;
    p.handle = nullptr;
  }
  lock.release();  // stays locked until the fork is done
}

void after_fork_in_parent() { pool().mutex.unlock(); }

void after_fork_in_child() {
  // The child's one thread is the one that forked and holds the lock; with no other
  // thread left to wait on them, the lock and the condition start afresh.
  Pool& p = pool();
  new (&p.mutex) std::mutex();
  new (&p.idle) std::condition_variable();
}

// Requires the mutex held.
void create(Pool& p) {
  if (!p.fork_handlers_installed) {
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    p.fork_handlers_installed = true;
  }
  p.handle = new tbb::task_scheduler_handle(tbb::attach{});
  p.arena = new tbb::task_arena();
  p.arena->initialize();
}

// Marks one caller as using the pool for its lifetime, making the pool first if needed.
class PoolUse {
 public:
  PoolUse() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.arena == nullptr) create(p);
    arena_ = p.arena;
    ++p.users;
  }
  ~PoolUse() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (--p.users == 0) p.idle.notify_all();
  }
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;

  tbb::task_arena& arena() const { return *arena_; }

 private:
  tbb::task_arena* arena_;
};

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (n == 1) {
    task(0);
    return;
  }
  PoolUse use;
  use.arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
                      });
  });
}

void parallel_for_in_order(std::size_t n, const std::function<void(std::size_t)>& task,
                           const std::function<void(std::size_t)>& done) {
  parallel_for_in_order_while(n, task, [&](std::size_t i) {
    done(i);
    return true;
  });
}

bool parallel_for_in_order_while(std::size_t n, const std::function<void(std::size_t)>& task,
                                 const std::function<bool(std::size_t)>& done) {
  if (n == 0) return true;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<unsigned char> ready(n, 0);  // guarded by `mutex`
  std::atomic<std::size_t> next{0};
  // Set once a done has refused: the lanes then take no further index.
  std::atomic<bool> stopped{false};
  // Lanes that each take the next index in turn: the finished prefix then grows as fast
  // as the pool works, where a split of the range into one stretch per thread would
  // finish the first stretch only near the end. One lane fewer than the pool has
  // threads (where it has more than one), since the calling thread is busy with `done`
  // meanwhile and needs a core of its own.
  const std::size_t threads = pool_concurrency();
  const std::size_t lanes = threads > 1 ? threads - 1 : 1;
  const auto run_all = [&] {
    parallel_for(std::min(n, lanes), [&](std::size_t) {
      while (!stopped.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        task(i);
        {
          std::lock_guard<std::mutex> lock(mutex);
          ready[i] = 1;
        }
        finished.notify_one();
      }
    });
  };
  // The pool is entered from a thread of its own, so that the calling thread is free
  // for `done` instead of taking tasks.
  std::thread runner;
  try {
    runner = std::thread(run_all);
  } catch (const std::system_error&) {
    run_all();  // no thread to be had: first every task, then the dones
  }
  bool going = true;
  for (std::size_t i = 0; i < n && going; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return ready[i] != 0; });
    }
    going = done(i);
  }
  if (!going) stopped.store(true, std::memory_order_relaxed);
  if (runner.joinable()) runner.join();
  return going;
}

std::size_t pool_concurrency() {
  PoolUse use;
  return static_cast<std::size_t>(use.arena().max_concurrency());
}

}  // namespace qm
