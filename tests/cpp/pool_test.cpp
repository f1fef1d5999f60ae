// The pool: results in input order, every index once, worker threads in use, a forked
// child's own pool, callers on several threads at once, and the ordered run with its
// early stop.
#include "util/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Pool, ResultsComeInInputOrder) {
  constexpr std::size_t n = 10'000;
  // Uneven work makes tasks finish out of order.
  auto out = qm::parallel_map<std::size_t>(n, [](std::size_t i) {
    volatile std::size_t spin = 0;
    for (std::size_t k = 0; k < (i % 97) * 50; ++k) spin = spin + k;
    return i * i;
  });
  ASSERT_EQ(out.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i) << i;
}

TEST(Pool, RunsEveryIndexExactlyOnce) {
  constexpr std::size_t n = 5'000;
  std::vector<std::atomic<int>> hits(n);
  qm::parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(Pool, EmptyAndSingleRanges) {
  EXPECT_TRUE(qm::parallel_map<int>(0, [](std::size_t) { return 1; }).empty());
  EXPECT_EQ(qm::parallel_map<int>(1, [](std::size_t i) { return int(i) + 7; }),
            std::vector<int>{7});
}

TEST(Pool, UsesWorkerThreadsWhenTheMachineHasThem) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  EXPECT_GE(qm::pool_concurrency(), 2u);
  std::mutex guard;  // guards `threads`
  std::set<std::thread::id> threads;
  qm::parallel_for(256, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(guard);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_GE(threads.size(), 2u);
}

// The distinct threads that serve one parallel_for of slow tasks.
std::size_t threads_serving_a_scan() {
  std::mutex guard;  // guards `threads`
  std::set<std::thread::id> threads;
  qm::parallel_for(512, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::lock_guard lock(guard);
    threads.insert(std::this_thread::get_id());
  });
  return threads.size();
}

TEST(Pool, AForkedChildRunsWithAllItsThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  ASSERT_GE(threads_serving_a_scan(), 2u);  // the parent's pool exists before the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status carries the count (capped) back to the parent.
    const std::size_t n = threads_serving_a_scan();
    ::_exit(static_cast<int>(n > 100 ? 100 : n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_GE(WEXITSTATUS(status), 2);
  // The parent's own pool is made anew after the fork and serves with all its threads.
  EXPECT_GE(threads_serving_a_scan(), 2u);
}

TEST(Pool, ConcurrentCallersFromSeveralThreads) {
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      auto out = qm::parallel_map<std::size_t>(
          1000, [t](std::size_t i) { return i + static_cast<std::size_t>(t) * 1000; });
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != i + static_cast<std::size_t>(t) * 1000) bad.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

// The ordered run, whole or stopped by its done at `stop_at` (n for never): each done
// comes in increasing order after its task, none after the refusal, and the call says
// whether it ran to the end.
TEST(PoolInOrder, DonesComeInOrderAfterTheirTasksAndStopAtTheFirstRefusal) {
  constexpr std::size_t n = 2'000;
  for (const std::size_t stop_at : {n, std::size_t{0}, std::size_t{7}, n - 1}) {
    std::vector<std::atomic<int>> finished(n);
    std::vector<std::size_t> dones;
    bool task_ran_late = false;
    const bool whole = qm::parallel_for_in_order_while(
        n,
        [&](std::size_t i) {
          volatile std::size_t spin = 0;  // uneven work, so tasks finish out of order
          for (std::size_t k = 0; k < (i % 31) * 40; ++k) spin = spin + k;
          finished[i].store(1);
        },
        [&](std::size_t i) {
          if (finished[i].load() != 1) task_ran_late = true;
          dones.push_back(i);
          return i != stop_at;
        });
    EXPECT_EQ(whole, stop_at == n) << stop_at;
    EXPECT_FALSE(task_ran_late) << stop_at;
    const std::size_t expected = stop_at == n ? n : stop_at + 1;
    ASSERT_EQ(dones.size(), expected) << stop_at;
    for (std::size_t i = 0; i < dones.size(); ++i) ASSERT_EQ(dones[i], i) << stop_at;
  }
}

TEST(PoolInOrder, NoTaskBeginsLongAfterARefusal) {
  // Tasks after the first wait until the first done has run, so that the run is still
  // young when it refuses, and then work a while: only the lanes' tasks in hand, and the
  // few they take before they see the stop, may begin, far from all of them.
  constexpr std::size_t n = 20'000;
  std::atomic<bool> refused{false};
  std::atomic<std::size_t> begun{0};
  const bool whole = qm::parallel_for_in_order_while(
      n,
      [&](std::size_t i) {
        begun.fetch_add(1);
        if (i == 0) return;
        while (!refused.load()) std::this_thread::yield();
        volatile std::size_t spin = 0;
        for (std::size_t k = 0; k < 20'000; ++k) spin = spin + k;
      },
      [&](std::size_t) {
        refused.store(true);
        return false;
      });
  EXPECT_FALSE(whole);
  EXPECT_LT(begun.load(), n);
}

TEST(PoolInOrder, TheVoidFormRunsEveryDone) {
  std::vector<std::size_t> dones;
  qm::parallel_for_in_order(
      300, [](std::size_t) {}, [&](std::size_t i) { dones.push_back(i); });
  ASSERT_EQ(dones.size(), 300u);
  for (std::size_t i = 0; i < dones.size(); ++i) ASSERT_EQ(dones[i], i);
  EXPECT_TRUE(qm::parallel_for_in_order_while(0, [](std::size_t) {}, [](std::size_t) {
    return false;
  }));
}

}  // namespace
