/*
 * Builds per-id name sets: a radix sort orders the packed pairs by id then name, repeats are
 * dropped, and prefix sums of per-id counts give each id's start in pairs_.
 */
#include "util/name_sets.h"

#include <algorithm>
#include <bit>

namespace qm {

void radix_sort(std::vector<std::uint64_t>& values, int bits) {
  std::vector<std::uint64_t> buffer(values.size());
  for (int shift = 0; shift < bits; shift += 8) {
    std::size_t count[257] = {};
    // Counts sit one slot up, so after the prefix sum count[d] is where values with byte d begin.
    for (const std::uint64_t v : values) ++count[((v >> shift) & 0xFF) + 1];
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (const std::uint64_t v : values) buffer[count[(v >> shift) & 0xFF]++] = v;
    values.swap(buffer);
  }
}

void NameSets::seal(std::size_t id_count) {
  radix_sort(pairs_, 16 + std::bit_width(id_count));
  pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
  starts_.assign(id_count + 1, 0);
  for (const std::uint64_t pair : pairs_) ++starts_[(pair >> 16) + 1];
  for (std::size_t i = 0; i < id_count; ++i) starts_[i + 1] += starts_[i];
}

}  // namespace qm
