/*
 * Gathers the distinct shard names that index.bin refers to for a set of keys, and returns them
 * sorted.
 */
#include "index/author_road.h"

#include <algorithm>
#include <variant>

namespace qm::author_road {

std::vector<std::string> referenced_shards(const binary_index::BinaryIndex& index,
                                           const std::vector<std::string>& keys) {
  SeededTextSet names;
  for (const std::string& key : keys) {
    for (const binary_index::IndexRef& ref : binary_index::lookup_binary_index(index, key)) {
      // Only shard references count; token line references are passed over.
      if (const auto* shard = std::get_if<binary_index::ShardRef>(&ref)) {
        names.insert(storage::shard_name_of_byte(shard->shard));
      }
    }
  }
  std::vector<std::string> list(names.begin(), names.end());
  // The set's order is not stable, so the names are sorted to make the read order and the first
  // error repeatable.
  std::ranges::sort(list);
  return list;
}

}  // namespace qm::author_road
