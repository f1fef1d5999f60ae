// The token index files of a tokenizer inside <qm_dir>/.qm: per-process pid files
// "token-index.<tokenizer>.<pid>" appended by token_index_write_pid, and the merged
// directory "token-index.<tokenizer>/" of numbered files that the merge writes and every
// reader takes in number order. A tokenizer name holding '/' or '\\' is refused before
// any file is touched. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.h"
#include "util/numbered_dir.h"
#include "util/error.h"

namespace qm::token_index {

struct TokenStatus {
  std::uint64_t total_entries = 0;
  std::uint64_t active_entries = 0;
  std::uint64_t revoked_entries = 0;
  std::uint64_t total_tokens = 0;
};

struct MergeCounts {
  std::uint64_t lines_written = 0;
  std::uint64_t pid_files_processed = 0;
};

// Refuses a tokenizer name holding a slash or a backslash (or a NUL, which no path can
// carry); every other text, the empty one included, is a valid name.
Result<void> check_tokenizer_name(std::string_view tokenizer);

// The numbered-name rules of the merged directory (util/numbered_dir.h).
using numbered::numbered_file_name;
using numbered::parse_numbered_name;

// Appends one entry (revoked false) to this process's "token-index.<tokenizer>.<pid>",
// creating <qm_dir>/.qm and its parents first. OS errors carry the OS message alone.
Result<void> token_index_write_pid(const std::filesystem::path& qm_dir, std::string_view tokenizer,
                                   std::uint64_t token_count,
                                   const std::vector<std::string>& sources);

// Folds the tokenizer's pid files, in listing order, into new numbered files above the
// largest number present (sorted-key lines), deleting each pid file once its numbered
// file is written; a pid file without values is deleted and uses no number. Fails, with
// nothing changed, when the largest number is already the largest u64 value; stops at
// the first failure, keeping what was merged before it.
Result<MergeCounts> token_index_merge_pid_files(const std::filesystem::path& qm_dir,
                                                std::string_view tokenizer);

// Distinct tokenizer names found in .qm, ascending byte order.
Result<std::vector<std::string>> token_index_list_tokenizers(const std::filesystem::path& qm_dir);

// The numbered files of the merged directory, ascending by number (stable).
Result<std::vector<std::pair<std::uint64_t, std::filesystem::path>>> list_merged_token_files(
    const std::filesystem::path& qm_dir, std::string_view tokenizer);

// Every entry of the numbered files, files in number order, lines in file order.
Result<std::vector<TokenIndexEntry>> load_token_index_entries(const std::filesystem::path& qm_dir,
                                                              std::string_view tokenizer);

// Counts over the entries of the numbered files only (pid files are not read).
Result<TokenStatus> token_index_token_status(const std::filesystem::path& qm_dir,
                                             std::string_view tokenizer);

}  // namespace qm::token_index
