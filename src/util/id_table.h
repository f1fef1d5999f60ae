// Two open-addressing tables of ids (positions in a caller's vector) for the passes that
// number millions of keys: IdTable, whose caller owns the keys and hashes them, and
// KeyTable, whose 32-byte keys sit in the table itself so that a probe reads one place.
// Linear probing, at most half full, never shrinking. Single-threaded; no iteration, so
// no order of theirs can show in a result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/seeded_hash.h"

namespace qm {

// Ids by a caller's hash; the caller says, through `same(id)`, whether an id's key is the
// one wanted. Full 64-bit hashes are kept, so a probe compares keys only when the hashes
// agree.
class IdTable {
 public:
  static constexpr std::size_t kNone = ~std::size_t{0};

  // The id recorded for the key, or kNone.
  template <class Same>
  std::size_t find(std::uint64_t hash, Same&& same) const {
    if (slots_.empty()) return kNone;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone) return kNone;
      if (slot.hash == hash && same(slot.id)) return slot.id;
    }
  }

  // Records `id` for the key, replacing the id it had.
  template <class Same>
  void assign(std::uint64_t hash, Same&& same, std::size_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kNone) {
        slot = {hash, id};
        ++size_;
        return;
      }
      if (slot.hash == hash && same(slot.id)) {
        slot.id = id;
        return;
      }
    }
  }

  // The id of the key and false, or `new_id` and true after recording it when the key
  // is not there yet.
  template <class Same>
  std::pair<std::size_t, bool> insert(std::uint64_t hash, Same&& same, std::size_t new_id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kNone) {
        slot = {hash, new_id};
        ++size_;
        return {new_id, true};
      }
      if (slot.hash == hash && same(slot.id)) return {slot.id, false};
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t id = kNone;
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Ids by 32-byte key (content hashes as bytes).
class KeyTable {
 public:
  using Key = std::array<std::uint8_t, 32>;
  static constexpr std::size_t kNone = IdTable::kNone;

  // The id recorded for the key, or kNone.
  std::size_t find(const Key& key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].id == kNone) return kNone;
      if (slots_[i].key == key) return slots_[i].id;
    }
  }
  // Starts loading the key's first slot into the cache, so that a probe issued a little
  // later does not wait for memory.
  void prefetch(const Key& key) const {
    if (slots_.empty()) return;
    const Slot* slot = &slots_[hash(key) & mask_];
    __builtin_prefetch(slot);
    __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);  // a slot may span two lines
  }
  // The key's id and false, or `new_id` and true after recording it when the key is not
  // there yet.
  std::pair<std::size_t, bool> insert(const Key& key, std::size_t new_id) {
    Slot& slot = probe(key);
    if (slot.id != kNone) return {slot.id, false};
    slot = {key, new_id};
    ++size_;
    return {new_id, true};
  }
  // Records `id` for the key, replacing the id it had.
  void assign(const Key& key, std::size_t id) {
    Slot& slot = probe(key);
    if (slot.id == kNone) ++size_;
    slot = {key, id};
  }

 private:
  struct Slot {
    Key key{};
    std::size_t id = kNone;
  };
  // The key's slot, or the empty slot where it goes (the table grown first if need be).
  Slot& probe(const Key& key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = hash(key) & mask_;
    while (slots_[i].id != kNone && slots_[i].key != key) i = (i + 1) & mask_;
    return slots_[i];
  }
  void grow();
  // Keys are digests, but any 32 bytes can arrive from the layers: the seeded policy
  // mixes all of them in.
  std::uint64_t hash(const Key& key) const { return hash_key32(key, seed_); }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::uint64_t seed_ = process_seed();
};

}  // namespace qm
