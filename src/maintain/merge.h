// merge_absorb: copies into the data directory of one root everything of another root's
// data directory that it lacks — authors, sections, document-index records and merged
// token-index entries. Records are compared by key, never by content; nothing of either
// store is removed or rewritten: new records are appended to the target's shards and
// new token entries go into one new numbered file per tokenizer. The source is only
// read. Calling thread only; neither store is locked.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace qm::merge {

struct MergeResult {
  std::uint64_t authors_added = 0;
  std::uint64_t sections_added = 0;
  std::uint64_t document_added = 0;
  std::uint64_t token_index_added = 0;
  // Source records and entries not copied: their key was in the target already, or
  // repeated one copied earlier in the call, or they had no usable key.
  std::uint64_t skipped = 0;
};

// Keys: authors by "id", sections by "section_hash", document-index records by the pair
// ("line_hash", "file"), each member a text; a record is appended whole (canonical) to
// the target shard of its id, section_hash or line_hash. A token entry's key is
// (token_count, its sources sorted by bytes, tokenizer), so the revoked flag and the
// order of the sources do not make an entry new. The target keeps the first record it
// holds for a key.
//
// Fails with "Source has no .qm/ directory: <source>" when the source has no data
// directory, before anything is read or written. Any other failure is returned as it
// happens: what was appended before it stays, nothing is logged, and the same call
// made again once the fault is gone copies only what is still missing. When a layer
// record was added, build_index runs on the target (its failure dropped); then the
// target's log gets the line "merge source=<source> authors=.. sections=.. document=..
// token_index=.. skipped=..".
Result<MergeResult> merge_absorb(const std::filesystem::path& source,
                                 const std::filesystem::path& target);

}  // namespace qm::merge
