// The road from authors through index.bin to the document-index lines of their sections,
// the one walk of show_by_author's index road and of purge_by_author_indexd: index.bin
// names, under an author id, the sections shards that hold the author's sections and,
// under a section hash, the document-index shards that hold the lines taken from it.
// Only those shards are read, on the process-wide pool. The callers decide what a line
// gives and what they refuse; the road borrows the open index and keeps nothing.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/binary_index.h"
#include "store/layout.h"
#include "util/error.h"
#include "util/layer_scan.h"
#include "util/pool.h"
#include "util/prefilter.h"
#include "util/seeded_hash.h"

namespace qm::author_road {

// The names of the shards that index.bin refers to for any of `keys`, each shard byte as
// two lower-case hexadecimal digits, without repeats, in ascending order: the shards are
// read in this order and the first that fails gives the error, which must not hang on a
// hash table's order. Token line references are ignored; keys that are not 64
// hexadecimal digits find nothing.
std::vector<std::string> referenced_shards(const binary_index::BinaryIndex& index,
                                           const std::vector<std::string>& keys);

// Runs `fn(shard) -> Result<R>` on the pool for the shard of each of `names` in `layer`,
// and returns the results in the order of `names`; the first failure in that order fails
// the whole walk.
template <class R, class Fn>
Result<std::vector<R>> for_each_named_shard(const std::filesystem::path& qm_dir,
                                            std::string_view layer,
                                            const std::vector<std::string>& names, Fn&& fn) {
  const std::filesystem::path dir = storage::layer_dir(qm_dir, layer);
  return all_or_first_error(parallel_map<Result<R>>(
      names.size(), [&](std::size_t i) -> Result<R> { return fn(dir / names[i]); }));
}

// Which lines of a document-index shard are handed over, before any parse, by the
// section hashes they must hold.
enum class DocumentLines {
  // Those that can hold a hash as a string: quoted, or spelled with escapes (every line
  // with a backslash).
  kMayEscape,
  // Those that hold a hash as a bare run of bytes, without the backslash rule: a record
  // that spells a hash with escapes is passed over. A line without a backslash whose
  // sources name a hash holds it quoted, so only the lines with a backslash need the
  // bare test.
  kBare,
};

// Calls `keep(line)` for the lines of `bytes` that `lines` hands over for `hashes`, in
// line order; `quoted` must have been built from `hashes`.
template <class Keep>
void for_each_document_line(std::string_view bytes, const std::vector<std::string>& hashes,
                            const scan::QuotedValueSet& quoted, DocumentLines lines,
                            Keep&& keep) {
  scan::for_each_candidate_line(bytes, hashes, quoted, [&](std::string_view line) {
    if (lines == DocumentLines::kBare && std::memchr(line.data(), '\\', line.size()) != nullptr &&
        !scan::holds_any(line, hashes)) {
      return;
    }
    keep(line);
  });
}

// Walks the road from `ids` and returns one Part per document-index shard read, in
// ascending shard name. On the way:
// - `section_hashes(shard) -> Result<std::vector<std::string>>` gives the hashes of the
//   sections of the authors in one sections shard named for `ids` (a path that need not
//   exist), on a worker;
// - `check(hashes) -> Result<void>` may refuse the set of every hash found, on the
//   calling thread, before any document-index shard is looked up;
// - `keep(line, hashes, part)` adds what a line of a document-index shard named for the
//   hashes gives to that shard's part, on a worker, for the lines that `lines` hands
//   over.
// The first failure, of a shard in ascending name or of `check`, ends the walk.
template <class Part, class SectionHashes, class Check, class Keep>
Result<std::vector<Part>> walk(const std::filesystem::path& qm_dir,
                               const binary_index::BinaryIndex& index,
                               const std::vector<std::string>& ids,
                               SectionHashes&& section_hashes, Check&& check,
                               DocumentLines lines, Keep&& keep) {
  Result<std::vector<std::vector<std::string>>> found =
      for_each_named_shard<std::vector<std::string>>(
          qm_dir, storage::kSectionsLayer, referenced_shards(index, ids), section_hashes);
  if (!found) return std::unexpected(std::move(found.error()));
  SeededTextSet hashes;
  for (std::vector<std::string>& part : *found) {
    for (std::string& hash : part) hashes.insert(std::move(hash));
  }
  found->clear();
  if (Result<void> checked = check(std::as_const(hashes)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  const std::vector<std::string> values(hashes.begin(), hashes.end());
  const scan::QuotedValueSet quoted(values);
  return for_each_named_shard<Part>(
      qm_dir, storage::kDocumentIndexLayer, referenced_shards(index, values),
      [&](const std::filesystem::path& shard) {
        // Shards are filtered as they are read, so that a key whose records lie in every
        // shard does not hold the whole layer at once.
        return scan::read_named_file(shard, [&](std::string_view bytes) {
          Part part;
          for_each_document_line(bytes, values, quoted, lines,
                                 [&](std::string_view line) { keep(line, hashes, part); });
          return part;
        });
      });
}

}  // namespace qm::author_road
