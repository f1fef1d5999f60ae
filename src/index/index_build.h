// build_index: derives every index of a data directory in one call, on the calling
// thread. It rewrites the `index` layer (.qm/index/<first two bytes of the id>, one
// IndexRecord line {"id":...,"refs":[...]} per author named by a section and per
// section), reads it back, adds a token line reference for every line of every
// tokenizer's numbered files that names a key, writes index.bin, rebuilds every
// tokenizer's token binary index and appends the line starts of the first *.jsonl file
// directly in qm_dir. Nothing survives the call; nothing is rolled back on failure.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace qm::index_build {

struct BuildCounts {
  std::uint64_t authors = 0;              // distinct author texts named by sections
  std::uint64_t sections = 0;             // distinct section hashes
  std::uint64_t total = 0;                // authors + sections
  std::uint64_t token_index_entries = 0;  // token lines whose "sources" is a list
};

// Runs the whole build for <qm_dir>/.qm, creating .qm/index (with every missing parent,
// qm_dir itself included). Content never fails it: unreadable lines, values of the wrong
// shape and ids without a source key are skipped. Listing, reading, removing, creating
// and writing failures end it with the OS message alone; the called operations' failures
// (jsonl_read, open_mmap, write_binary_index, append_jsonl_line_offsets, listing the
// tokenizers) end it with their own messages; only the token binary index rebuilds'
// failures are dropped. Token lines whose reference would not fit index.bin's fields
// (file number above 65,535, offset or length of 4 GiB or more) still count but get no
// reference. Each rewritten shard of the index layer is written to a temporary file
// and renamed onto its name, so a failure never leaves one half written.
Result<BuildCounts> build_index(const std::filesystem::path& qm_dir);

}  // namespace qm::index_build
