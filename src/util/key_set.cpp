/*
 * Stores each key once in append-only blocks and finds it through a seeded-hash slot table. Insert
 * probes for the key's slot, doubles the table before it would pass half full, then appends the
 * length-prefixed key to the last block or a new one. Contains and insert share find_slot, whose
 * probe ends only because an empty slot always exists.
 */
#include "util/key_set.h"

#include <cstring>

#include "util/seeded_hash.h"

namespace qm {

KeySet::KeySet() : seed_(process_seed()) { slots_.resize(kInitialSlots); }

std::uint64_t KeySet::hash_of(std::string_view key) const { return hash_bytes(key, seed_); }

std::string_view KeySet::key_at(std::uint64_t at) const {
  // The high 32 bits pick the block and the low 32 bits the byte offset: at = 2<<32 | 40 reads
  // block 2 from byte 40.
  const char* p = blocks_[at >> 32].data() + (at & 0xFFFFFFFFu);
  std::uint64_t size;
  std::memcpy(&size, p, sizeof size);
  return std::string_view(p + sizeof size, size);
}

std::size_t KeySet::find_slot(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // Stored hashes are compared first, so key bytes are read only when the full hash matches.
    if (slot.at == kEmpty || (slot.hash == hash && key_at(slot.at) == key)) return i;
  }
}

bool KeySet::contains(std::string_view key) const {
  return slots_[find_slot(key, hash_of(key))].at != kEmpty;
}

bool KeySet::insert(std::string_view key) {
  const std::uint64_t hash = hash_of(key);
  std::size_t i = find_slot(key, hash);
  if (slots_[i].at != kEmpty) return false;
  // At most half full, so probe runs stay short and an empty slot always exists.
  if ((size_ + 1) * 2 > slots_.size()) {
    grow();
    // The slot found before growing indexes the old table, so the probe is redone.
    i = find_slot(key, hash);
  }
  const std::uint64_t size = key.size();
  const std::size_t need = sizeof size + key.size();
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(need > kBlockBytes ? need : kBlockBytes);
  }
  std::string& block = blocks_.back();
  // Offsets stay below 2^32: a block holds at most one key past kBlockBytes.
  slots_[i] = Slot{hash, (std::uint64_t{blocks_.size() - 1} << 32) | block.size()};
  block.append(reinterpret_cast<const char*>(&size), sizeof size);
  block.append(key);
  ++size_;
  return true;
}

void KeySet::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.at == kEmpty) continue;
    // Rehashing reuses the stored hashes and skips the equality check, since the keys are already
    // distinct.
    std::size_t i = slot.hash & mask;
    while (slots_[i].at != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace qm
