// clean: the maintenance pass over one data directory. In a fixed order it rotates an
// oversized operation log, logs itself, folds the host's "docidx." files into the
// document-index layer and deletes them, folds every tokenizer's per-process token files
// into its merged directory and rebuilds its token binary index, copies the flagged
// records of the three record layers into the layer archives, and, when asked, empties
// the split directory. Layer records are never removed or changed. Calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace qm::clean {

// A log above this many bytes (0xA00000) is rotated; one of exactly this size is not.
inline constexpr std::uint64_t kRotateAboveBytes = 10'485'760;

struct CleanResult {
  std::uint64_t document_merged = 0;          // records appended from docidx. files
  std::uint64_t pid_files_deleted = 0;        // docidx. files deleted
  std::uint64_t archived_records = 0;         // records appended to layer archives
  std::uint64_t log_rotated = 0;              // 1 when the log was rotated, else 0
  std::uint64_t token_index_merged = 0;       // lines the token merges wrote
  std::uint64_t token_index_pid_deleted = 0;  // per-process token files they processed
};

// Runs the pass on <qm_dir>/.qm; a root without .qm gives six zeros and touches nothing.
// The first failure is returned (steps done before it stay done, and no result is
// given); dropped without report are: a log whose size cannot be read at first (no
// rotation), a failed token binary index rebuild, a failed emptying of split.
//
// A docidx. file is deleted only once every byte it holds has been folded: when the
// host appended to it after it was read, the new records are folded too before it goes,
// so no record is lost to the deletion. Records without a non-empty text line_hash, or
// whose line_hash names no shard, are not folded and go with their file.
Result<CleanResult> clean(const std::filesystem::path& qm_dir, bool split);

}  // namespace qm::clean
