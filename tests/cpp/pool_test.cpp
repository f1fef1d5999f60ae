// The pool: results in input order, every index once, worker threads in use, a forked
// child's own pool, and callers on several threads at once.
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

}  // namespace
