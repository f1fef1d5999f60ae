// An open-addressed table that keeps one value per recurring text, for converters that
// make one object per distinct text of a result and share it. It holds views, not
// copies: the bytes of every text put into it must outlive the table. Texts come from
// files, so a text's home slot is drawn from all its bytes with a seed (the process's by
// default), and no lookup probes more than kMaxProbes slots. Header only: it sits in the
// loops that build results. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/seeded_hash.h"

namespace qm {

// V is a pointer type; a slot whose value is nullptr is free.
template <class V>
class TextSlots {
  static_assert(std::is_pointer_v<V>, "a null value marks a free slot");

 public:
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    V value = nullptr;
  };

  // The table starts at kFirstSlots slots and doubles once more than half are used.
  static constexpr int kFirstBits = 8;
  static constexpr std::size_t kFirstSlots = std::size_t{1} << kFirstBits;
  // Bounds the work of one lookup whatever the texts; at most half the slots being used,
  // a run this long is rare enough that leaving its texts unshared costs nothing.
  static constexpr std::size_t kMaxProbes = 64;

  explicit TextSlots(std::uint64_t seed = process_seed()) : seed_(seed) {}

  // The slot at the table's present size where the search for `text` starts.
  std::size_t home(std::string_view text) const {
    return static_cast<std::size_t>(hash_bytes(text, seed_) >> shift_);
  }

  // The slot that holds `text`; else the free slot where put() may store it; nullptr
  // when neither lies within kMaxProbes slots of its home, and the text then goes
  // unshared. The pointer is valid until the next put().
  Slot* find(std::string_view text) {
    if (slots_.empty()) slots_.resize(kFirstSlots);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(text);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe, at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.value == nullptr) return &slot;
      if (std::string_view(slot.data, slot.size) == text) return &slot;
    }
    return nullptr;
  }

  // Stores `value` (not nullptr) for `text` in `slot`, the free slot that find(text) has
  // just returned. May double the table, which moves every slot.
  void put(Slot* slot, std::string_view text, V value) {
    *slot = Slot{text.data(), text.size(), value};
    if (++used_ * 2 > slots_.size()) grow();
  }

  // The number of texts held.
  std::size_t size() const { return used_; }

  // Every slot, free ones included, in table order (for releasing the values).
  std::span<const Slot> slots() const { return slots_; }

 private:
  // Moves every text to its slot in a table twice the size. Moved texts are placed
  // however far they must go, since half the slots stay free; one that lands past
  // kMaxProbes is then no longer found, and only loses its sharing.
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.value == nullptr) continue;
      std::size_t at = home(std::string_view(slot.data, slot.size));
      while (slots_[at].value != nullptr) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::uint64_t seed_;
  int shift_ = 64 - kFirstBits;  // 64 - log2 of the slot count
  std::size_t used_ = 0;
};

}  // namespace qm
