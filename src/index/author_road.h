// The road from authors through index.bin to the shards that hold their sections and the
// lines of those sections. Reads only the files index.bin names; holds nothing past a
// call. Safe on any thread; the reads run on the process-wide pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/binary_index.h"
#include "store/storage.h"
#include "util/error.h"
#include "util/layer_scan.h"
#include "util/seeded_hash.h"

namespace qm::author_road {

// The names of the shards that index.bin refers to for any of `keys`: each shard byte as
// two lower-case hexadecimal digits. Token line references are ignored; keys that are
// not 64 hexadecimal digits find nothing.
SeededTextSet collect_ref_shards(const binary_index::BinaryIndex& index,
                                 const SeededTextSet& keys);

// The names of `set` in ascending order.
std::vector<std::string> sorted(const SeededTextSet& set);

// Runs `fn(bytes)` on the pool for each shard that index.bin names in one layer, in the
// ascending order of `names`, and returns the results in that order. The first shard that
// cannot be opened or read, in that order, fails the whole scan; a missing shard reads as
// empty. Shards are read rather than mapped, so one truncated meanwhile by another process
// cannot fault the query, and each is filtered as it is read, so that a name whose records
// lie in every shard does not hold the whole layer at once.
template <class R, class Fn>
Result<std::vector<R>> scan_named_shards(const std::filesystem::path& qm_dir,
                                         std::string_view layer,
                                         const std::vector<std::string>& names, Fn&& fn) {
  const std::filesystem::path dir = storage::layer_dir(qm_dir, layer);
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(dir / name);
  return scan::scan_files_or_fail<R>(files, std::forward<Fn>(fn));
}

}  // namespace qm::author_road
