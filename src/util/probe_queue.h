// A short queue that lets table probes trail the parsing by a few items: each item's
// slot is prefetched by the caller when it is queued and probed only when N more have
// come, by which time the slot is in the cache. Items are handed on in queue order, so
// the order of the results is that of the pushes. Header only: it sits in the inner
// loops of the builds. Single-threaded.
#pragma once

#include <array>
#include <cstddef>

namespace qm {

template <class T, std::size_t N = 16>
class ProbeQueue {
 public:
  // Queues `item`; once N are waiting, first hands the oldest to process(const T&).
  template <class Process>
  void push(const T& item, Process&& process) {
    if (count_ == N) {
      process(items_[head_]);
      items_[head_] = item;
      head_ = (head_ + 1) % N;
    } else {
      items_[(head_ + count_) % N] = item;
      ++count_;
    }
  }
  // Hands every waiting item to process(const T&), oldest first, leaving the queue empty.
  template <class Process>
  void drain(Process&& process) {
    for (; count_ > 0; --count_, head_ = (head_ + 1) % N) process(items_[head_]);
  }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace qm
