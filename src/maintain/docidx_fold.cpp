#include "maintain/docidx_fold.h"

#include <optional>

#include "json/canonical.h"
#include "store/layout.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/lines.h"

namespace qm::docidx_fold {

bool is_docidx_name(std::string_view name) {
  constexpr std::string_view kPrefix = storage::kDocidxPrefix;
  if (!name.starts_with(kPrefix)) return false;
  // docidx.<two hex digits> is the one form of the name that clean leaves alone.
  const bool two_hex = name.size() == kPrefix.size() + 2 && is_hex_digit(name[kPrefix.size()]) &&
                       is_hex_digit(name[kPrefix.size() + 1]);
  return !two_hex;
}

DocidxFolder::DocidxFolder(const std::filesystem::path& qm_dir)
    : batches_(storage::layer_dir(qm_dir, storage::kDocumentIndexLayer)) {}

Result<void> DocidxFolder::fold_line(std::string_view line, bool* parsed) {
  // The canonical text is what is appended; making it also proves that the line
  // parses, so line_hash is read from it without checking its strings again.
  canonical_.clear();
  if (!json::canonicalize(line, canonical_)) return {};
  if (parsed) *parsed = true;
  if (!scan_.read(canonical_, false) || !scan_.has_text(0)) return {};
  Result<std::string> shard = storage::shard_name(scan_.text(0));
  if (!shard) return {};
  if (Result<void> queued = batches_.add(*shard, canonical_); !queued) return queued;
  ++merged_;
  return {};
}

// `text` starts at a line start. Returns how many of its bytes are done with:
// everything up to its last LF, and the piece after it unless that piece failed to
// parse.
Result<std::size_t> DocidxFolder::fold_text(std::string_view text) {
  const std::size_t last_lf = text.rfind('\n');
  const std::size_t complete = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  Result<void> ok;
  for_each_jsonl_line(text.substr(0, complete), [&](std::string_view line) {
    if (ok) ok = fold_line(line, nullptr);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  std::size_t done = text.size();
  // The last piece, by the JSON Lines rule: one trailing CR dropped, empty skipped.
  const std::string_view tail = drop_trailing_cr(text.substr(complete));
  if (!tail.empty()) {
    bool parsed = false;
    if (Result<void> folded = fold_line(tail, &parsed); !folded) {
      return std::unexpected(std::move(folded.error()));
    }
    if (!parsed) done = complete;
  }
  if (Result<void> flushed = batches_.flush(); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return done;
}

Result<void> DocidxFolder::fold_new(DocidxFile& file) {
  // Read with read(), not mapped, so the host truncating the file meanwhile gives fewer
  // bytes, never a fault; only what follows the resume point is read.
  Result<std::optional<std::uint64_t>> read = fs::read_file_from(file.path, file.resume, text_);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::uint64_t size = read->value_or(0);
  if (size < file.read_end) file.shrank = true;
  file.read_end = size;
  // After a rewrite the resume point means nothing in the new content.
  if (file.shrank || size <= file.resume) return {};
  Result<std::size_t> done = fold_text(text_);
  if (!done) return std::unexpected(std::move(done.error()));
  file.resume += *done;
  return {};
}

Result<bool> DocidxFolder::settle_and_delete(DocidxFile& file) {
  Result<std::uint64_t> size = fs::file_size(file.path);
  while (size && *size > file.read_end && !file.shrank) {
    if (Result<void> folded = fold_new(file); !folded) return std::unexpected(folded.error());
    size = fs::file_size(file.path);
  }
  if (!size) return false;  // vanished since it was listed: nothing left to delete
  if (file.shrank || *size < file.read_end) return false;
  if (Result<void> removed = fs::remove_file(file.path); !removed) {
    return std::unexpected(removed.error());
  }
  return true;
}

}  // namespace qm::docidx_fold
