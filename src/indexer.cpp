#include "indexer.h"

#include <utility>

#include "storage.h"
#include "util/lines.h"
#include "util/fs.h"

namespace qm::indexer {

Result<void> index_document(const std::filesystem::path& qm_dir, std::string_view line_hash,
                            std::string_view file, const std::vector<std::string>& sources) {
  // The hash comes from the caller as given, so its shard name is checked before any
  // file is touched.
  Result<std::filesystem::path> shard =
      storage::shard_path(qm_dir, storage::kDocumentIndexLayer, line_hash);
  if (!shard) return std::unexpected(shard.error());

  // The record's members come from its field table; "revoked" is the index line's own.
  json::JsonValue line = document_record_to_value(
      DocumentRecord{std::string(line_hash), std::string(file), sources});
  line.set("revoked", json::JsonValue::boolean(false));
  return storage::jsonl_append(*shard, line);
}

Result<std::vector<DocumentRecord>> lookup_document(const std::filesystem::path& qm_dir,
                                                    std::string_view line_hash) {
  Result<std::filesystem::path> shard =
      storage::shard_path(qm_dir, storage::kDocumentIndexLayer, line_hash);
  if (!shard) return std::unexpected(shard.error());

  std::string bytes;
  Result<bool> read = fs::read_file(*shard, bytes);
  if (!read) return std::unexpected(read.error());
  std::vector<DocumentRecord> kept;
  for_each_jsonl_line(bytes, [&](std::string_view text) {
    std::optional<DocumentRecord> record = read_document_record(text);
    // Byte-for-byte: a hash in another letter case is another key.
    if (record && record->line_hash == line_hash) kept.push_back(std::move(*record));
  });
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

}  // namespace qm::indexer
