// A set of byte-string keys for the merge's "has the target this record?" question over
// millions of records: the keys' bytes live in large blocks that are filled in turn and
// never moved, and the table holds only their hashes and positions (open addressing,
// linear probing), so an insert costs no allocation of its own and a lookup touches one
// slot and one key. Keys come from files, so they are hashed with the process's seed.
// Single-threaded; iteration order is never exposed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class KeySet {
 public:
  KeySet();

  // Adds `key`; true when it was not in the set before.
  bool insert(std::string_view key);
  bool contains(std::string_view key) const;
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInitialSlots = 1024;  // a power of two

  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t at = kEmpty;  // block index << 32 | offset of the key's length prefix
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::uint64_t hash_of(std::string_view key) const;
  std::string_view key_at(std::uint64_t at) const;
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t find_slot(std::string_view key, std::uint64_t hash) const;
  void grow();

  std::vector<Slot> slots_;
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  // Each key as an 8-byte length, then its bytes, never split over two blocks; a key
  // larger than a block gets a block of its own size.
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
  std::uint64_t seed_;
};

}  // namespace qm
