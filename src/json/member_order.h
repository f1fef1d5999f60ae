// The one rule by which every builder of objects (the reader, JsonValue::object and the
// tree-less canonical path) orders members: by key bytes, stably, and of equal keys only
// the last one read is kept. Positions are sorted rather than members, which are costly
// to move.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qm::json {

// The first 8 bytes of a key as one big-endian integer, zero-padded: the walkers order
// keys by it with one compare, and go on to the bytes themselves only when it is equal.
// `readable` bytes from `key` on may be read (at least `size`).
inline std::uint64_t key_prefix(const char* key, std::size_t size, std::size_t readable) {
  std::uint64_t prefix = 0;
  if (readable >= 8) {
    std::memcpy(&prefix, key, 8);
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    // Only the key's own bytes count; the rest of the word is zero.
    static constexpr std::uint64_t kKeep[9] = {0,
                                               0xFF00000000000000ULL,
                                               0xFFFF000000000000ULL,
                                               0xFFFFFF0000000000ULL,
                                               0xFFFFFFFF00000000ULL,
                                               0xFFFFFFFFFF000000ULL,
                                               0xFFFFFFFFFFFF0000ULL,
                                               0xFFFFFFFFFFFFFF00ULL,
                                               0xFFFFFFFFFFFFFFFFULL};
    return prefix & kKeep[size < 8 ? size : 8];
  }
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < size ? static_cast<unsigned char>(key[i]) : 0u);
  }
  return prefix;
}

// The walkers' order of keys held with their key_prefix: by the prefixes, and by the
// bytes only where those are equal. The same order as the keys' bytes alone.
inline bool prefixed_key_less(std::uint64_t a_prefix, std::string_view a, std::uint64_t b_prefix,
                              std::string_view b) {
  if (a_prefix != b_prefix) return a_prefix < b_prefix;
  return a < b;
}
inline bool prefixed_key_equal(std::uint64_t a_prefix, std::string_view a, std::uint64_t b_prefix,
                               std::string_view b) {
  return a_prefix == b_prefix && a == b;
}

// Whether the keys of positions 0 .. count - 1 ascend strictly by `less`: then they are
// in canonical order already, with no key twice, and need no canonical_member_order.
template <class Less>
bool strictly_ascending(std::size_t count, Less less) {
  for (std::size_t i = 1; i < count; ++i) {
    if (!less(i - 1, i)) return false;
  }
  return true;
}

// Fills `order` with the positions base .. base + count - 1 sorted stably by `less`,
// then drops each position whose key `equal`s the next one's, so that `order` lists the
// members to keep, in key order. `less` and `equal` take two positions.
template <class Index, class Less, class Equal>
void canonical_member_order(std::vector<Index>& order, Index base, std::size_t count, Less less,
                            Equal equal) {
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<Index>(base + i);
  // Small objects take an insertion sort, which is stable too and needs no buffer.
  if (count <= 16) {
    for (std::size_t i = 1; i < count; ++i) {
      const Index moving = order[i];
      std::size_t j = i;
      for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  // The stable sort keeps equal keys in reading order, so the last of them stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && equal(order[i], order[i + 1])) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
}

}  // namespace qm::json
