#include "maintain/clean.h"

#include <string>
#include <vector>

#include "index/token_bin_index.h"
#include "maintain/docidx_fold.h"
#include "maintain/layer_archive.h"
#include "store/oplog.h"
#include "store/layout.h"
#include "store/token_index.h"
#include "util/fs.h"

namespace qm::clean {

namespace {

// A log above the threshold becomes log.1 and a new empty log is started.
Result<bool> rotate_log(const std::filesystem::path& qm_dir) {
  const std::filesystem::path log = storage::log_path(qm_dir);
  // A log whose size cannot be read (above all a missing one) is simply not rotated.
  Result<std::uint64_t> size = fs::file_size(log);
  if (!size || *size <= kRotateAboveBytes) return false;
  if (Result<void> moved = fs::rename_replace(log, storage::rotated_log_path(qm_dir)); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  // Created without truncation: a line another process logged since the rename has
  // already made the new log, and stays in it.
  Result<fs::File> fresh = fs::open_append(log);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return true;
}

// Folds every docidx. file, then deletes each one whose bytes were all folded.
Result<void> fold_docidx_files(const std::filesystem::path& qm_dir, CleanResult& result) {
  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(storage::data_dir(qm_dir));
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<docidx_fold::DocidxFile> files;
  for (const fs::DirEntry& entry : *listing) {
    if (docidx_fold::is_docidx_name(entry.name) && fs::is_regular(entry)) {
      files.push_back(docidx_fold::DocidxFile{entry.path});
    }
  }
  docidx_fold::DocidxFolder folder(qm_dir);
  for (docidx_fold::DocidxFile& file : files) {
    if (Result<void> folded = folder.fold_new(file); !folded) return folded;
  }
  // Deleted only after every file was folded, so that a failure leaves them all.
  for (docidx_fold::DocidxFile& file : files) {
    Result<bool> deleted = folder.settle_and_delete(file);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) ++result.pid_files_deleted;
  }
  result.document_merged = folder.merged();
  return {};
}

// Every tokenizer's per-process files folded, its binary index rebuilt.
Result<void> fold_token_files(const std::filesystem::path& qm_dir, CleanResult& result) {
  Result<std::vector<std::string>> tokenizers = token_index::token_index_list_tokenizers(qm_dir);
  if (!tokenizers) return std::unexpected(std::move(tokenizers.error()));
  for (const std::string& name : *tokenizers) {
    Result<token_index::MergeCounts> merged =
        token_index::token_index_merge_pid_files(qm_dir, name);
    if (!merged) return std::unexpected(std::move(merged.error()));
    result.token_index_merged += merged->lines_written;
    result.token_index_pid_deleted += merged->pid_files_processed;
    // The rebuild only speeds up later reads, which fall back to the numbered files
    // when the binary index is missing or stale, so its failure is dropped.
    (void)token_bin_index::token_index_build_binary_index(qm_dir, name);
  }
  return {};
}

}  // namespace

Result<CleanResult> clean(const std::filesystem::path& qm_dir, bool split) {
  CleanResult result;
  const std::filesystem::path data = storage::data_dir(qm_dir);
  if (!fs::is_dir(data)) return result;

  Result<bool> rotated = rotate_log(qm_dir);
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  result.log_rotated = *rotated ? 1 : 0;

  if (Result<void> logged =
          oplog::oplog_append(qm_dir, "clean", split ? "split=true" : "split=false");
      !logged) {
    return std::unexpected(std::move(logged.error()));
  }

  if (Result<void> folded = fold_docidx_files(qm_dir, result); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  if (Result<void> folded = fold_token_files(qm_dir, result); !folded) {
    return std::unexpected(std::move(folded.error()));
  }

  Result<std::uint64_t> archived = layer_archive::archive_all_layers(qm_dir);
  if (!archived) return std::unexpected(std::move(archived.error()));
  result.archived_records = *archived;

  const std::filesystem::path split_dir = storage::split_dir(qm_dir);
  if (split && fs::is_dir(split_dir)) {
    // Emptying split is a courtesy to the host, not part of the store: its failures are
    // dropped, and the rest of the pass stands.
    (void)fs::remove_tree(split_dir);
    (void)fs::create_dirs(split_dir);
  }
  return result;
}

}  // namespace qm::clean
