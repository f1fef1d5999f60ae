// The token index files of a tokenizer inside <qm_dir>/.qm: per-process pid files
// "token-index.<tokenizer>.<pid>" appended by token_index_write_pid, and the merged
// directory "token-index.<tokenizer>/" of numbered files that the merge writes and every
// reader takes in number order; then the walks over those numbered files that pick
// entries by their sources or by their revoked flag (revocation, filtered collection,
// the forget bitmap of the lines). A tokenizer name holding '/' or '\\' is refused before
// any file is touched. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "util/error.h"
#include "util/numbered_dir.h"
#include "util/seeded_hash.h"

namespace qm {

// One bit per item of a tokenizer's token index: item i is bit i % 8 (least significant
// first) of byte i / 8, set where the item is revoked; (n + 7) / 8 bytes for n items.
// What an item is depends on the builder (token_index::revoked_bitmap_from_lines counts
// non-empty lines, token_bin_index::token_bin_revoked_bitmap counts parsed entries).
using ForgetSet = std::vector<std::uint8_t>;

}  // namespace qm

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

// --- revocation and filtered scans over the numbered files -----------------------------
//
// An entry meets a target set when one text of its `sources` equals a member byte for
// byte; an entry with no sources, and every entry when the set is empty, meets nothing.
// Revocations invert the flag, so the same call twice restores every flag. None of these
// touches the token binary index; a rewritten numbered file gets a new modification
// time, which makes that index stale. Every rewrite replaces the file through a
// temporary beside it, so a failure part-way leaves the old file whole.

using SourceSet = SeededTextSet;

// Inverts `revoked` of every entry that meets `targets`, parsing every line of every
// numbered file (no prefilter, so targets that need escaping in JSON are found too). A
// file with a change is rewritten from its parsed values: every line that parses as JSON
// in its compact canonical form (sorted members, changed entries reduced to their four
// members), losing its empty lines, carriage returns and lines that do not parse; files
// without a change keep their bytes and modification time. Returns the number of entries
// inverted; 0 without a merged directory. Listing, reading and writing failures are
// returned (files rewritten before the failure keep their changes).
Result<std::uint64_t> token_index_revoke_by_sources(const std::filesystem::path& qm_dir,
                                                    std::string_view tokenizer,
                                                    const SourceSet& targets);

// The same inversion through the prefilter: only candidate lines are parsed, those that
// hold a target of two bytes or more verbatim between two double quotes (a target spelled
// with escapes, or one of fewer than two bytes, is not found); a changed entry is written as its
// entry text (token_count, sources, tokenizer, revoked) plus LF, every other non-empty line is
// copied byte for byte (a CR before its LF kept) plus LF; empty lines are dropped. Only files with
// a change are rewritten. Returns the number of entries inverted; failures as
// token_index_revoke_by_sources.
Result<std::uint64_t> toggle_revoked_prefiltered(const std::filesystem::path& qm_dir,
                                                 std::string_view tokenizer,
                                                 const SourceSet& targets);

// Every entry that meets `targets`, once, files in number order and lines in file order
// (JSON Lines split: empty lines skipped, one trailing CR dropped); only candidate lines
// (as for toggle_revoked_prefiltered) are parsed, lines that do not parse are skipped. Revoked
// entries are included. Listing and reading failures are returned; no merged directory gives an
// empty list.
Result<std::vector<TokenIndexEntry>> collect_entries_by_sources(const std::filesystem::path& qm_dir,
                                                                std::string_view tokenizer,
                                                                const SourceSet& targets);

// Removes the revoked entries of `entries` in place, keeping the order of the others.
void drop_revoked_entries(std::vector<TokenIndexEntry>& entries);

// The ForgetSet of the lines: bit i for the i-th non-empty line (JSON Lines split) over
// the numbered files in number order, whether it parses or not, set when the line holds
// the 14 bytes "revoked":true anywhere. Nothing is parsed. No merged directory gives an
// empty set; listing and reading failures are returned.
Result<ForgetSet> revoked_bitmap_from_lines(const std::filesystem::path& qm_dir,
                                            std::string_view tokenizer);

}  // namespace qm::token_index
