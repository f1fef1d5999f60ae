#include "store/document_index.h"

#include <optional>
#include <string>
#include <utility>

#include "store/jsonl.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "util/layer_scan.h"
#include "util/prefilter.h"

namespace qm::document_index {
Result<void> index_document(const std::filesystem::path& qm_dir, std::string_view line_hash,
                            std::string_view file, const std::vector<std::string>& sources) {
  // The hash comes from the caller as given, so its shard name is checked before any
  // file is touched.
  Result<std::filesystem::path> shard =
      storage::shard_path(qm_dir, storage::kDocumentIndexLayer, line_hash);
  if (!shard) return std::unexpected(shard.error());

  // The record's members come from its field table; "revoked" is the index line's own.
  json::JsonValue line =
      document_record_to_value(DocumentRecord{std::string(line_hash), std::string(file), sources});
  line.set("revoked", json::JsonValue::boolean(false));
  return storage::jsonl_append(*shard, line);
}

Result<std::vector<DocumentRecord>> lookup_document(const std::filesystem::path& qm_dir,
                                                    std::string_view line_hash) {
  Result<std::filesystem::path> shard =
      storage::shard_path(qm_dir, storage::kDocumentIndexLayer, line_hash);
  if (!shard) return std::unexpected(shard.error());

  // Read into this thread's reusable buffer: a lookup per data line (blame) would
  // otherwise allocate, and fault in, a shard's worth of fresh memory each call.
  Result<std::string_view> bytes = scan::read_into_thread_buffer_or_fail(*shard);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<DocumentRecord> kept;
  const auto keep = [&](std::string_view text) {
    std::optional<DocumentRecord> record = read_document_record(text);
    // Byte-for-byte: a hash in another letter case is another key.
    if (record && record->line_hash == line_hash) kept.push_back(std::move(*record));
  };
  // Only the lines that hold the hash as a quoted string, or that have a backslash (and
  // so may spell it with escapes), are parsed. A hash that itself needs escaping can only
  // stand in a line with a backslash.
  scan::for_each_line_holding(*bytes, {std::string(line_hash)}, keep);
  scan::trim_thread_buffer();
  return kept;
}

Result<std::vector<json::JsonValue>> read_all_documents(const std::filesystem::path& qm_dir) {
  Result<std::vector<json::JsonValue>> values =
      storage::shard_iterate_all(qm_dir, storage::kDocumentIndexLayer);
  if (!values) return std::unexpected(values.error());
  std::vector<json::JsonValue> kept;
  kept.reserve(values->size());
  for (json::JsonValue& value : *values) {
    // Kept whole: callers see revoked and any other member the line holds.
    if (document_record_from_value(value)) kept.push_back(std::move(value));
  }
  return kept;
}

}  // namespace qm::document_index
