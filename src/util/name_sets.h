// Sets of two-byte names per id (the shard names of each source, of each author),
// gathered as (id, name) pairs and made sets in one radix sort: far cheaper than a set
// per id when there are many ids with a few names each. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm {

// Sorts values below 2^bits ascending, by bytes from the least significant: linear in
// the count, where a comparison sort of 10^6 values spends most of the phase.
void radix_sort(std::vector<std::uint64_t>& values, int bits);

class NameSets {
 public:
  // Adds `name` to the set of `id`; ids are below 2^48. Before seal() only.
  void add(std::size_t id, std::uint16_t name) {
    pairs_.push_back((std::uint64_t{id} << 16) | name);
  }
  // Makes room for `pairs` adds without growing.
  void reserve(std::size_t pairs) { pairs_.reserve(pairs); }
  // Sorts and drops repeats; every id added must be below `id_count`. Afterwards
  // names(id) gives each id's names.
  void seal(std::size_t id_count);
  // The set of `id` as pairs, ascending by name; name_of() gives each one's name. After
  // seal() only; the span lives as long as this object and its seal.
  std::span<const std::uint64_t> names(std::size_t id) const {
    return std::span(pairs_).subspan(starts_[id], starts_[id + 1] - starts_[id]);
  }
  static std::uint16_t name_of(std::uint64_t pair) {
    return static_cast<std::uint16_t>(pair & 0xFFFF);
  }

 private:
  std::vector<std::uint64_t> pairs_;
  std::vector<std::size_t> starts_;
};

}  // namespace qm
