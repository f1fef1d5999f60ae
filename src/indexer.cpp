#include "indexer.h"

#include <utility>

#include "hash.h"
#include "storage.h"
#include "token_index.h"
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

  json::Array source_values;
  source_values.reserve(sources.size());
  for (const std::string& source : sources) source_values.push_back(json::JsonValue::string(source));
  json::JsonValue line = json::JsonValue::object({
      {"file", json::JsonValue::string(std::string(file))},
      {"line_hash", json::JsonValue::string(std::string(line_hash))},
      {"revoked", json::JsonValue::boolean(false)},
      {"sources", json::JsonValue::array(std::move(source_values))},
  });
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

Result<std::string> track_core(const std::filesystem::path& qm_dir, const json::JsonValue& record,
                               std::string_view file, const std::vector<std::string>& sources,
                               std::optional<std::uint64_t> token_count,
                               const std::optional<std::string>& tokenizer) {
  const bool counted_too = token_count && tokenizer;
  // A tokenizer name that can only be refused is refused before the document-index
  // line goes out, so that a bad argument leaves no half-done track behind.
  if (counted_too) {
    if (Result<void> ok = token_index::check_tokenizer_name(*tokenizer); !ok) {
      return std::unexpected(ok.error());
    }
  }
  std::string line_hash = compute_hash(record);
  if (Result<void> indexed = index_document(qm_dir, line_hash, file, sources); !indexed) {
    return std::unexpected(indexed.error());
  }
  // A count without its tokenizer (or the reverse) says nothing usable, so only the
  // document-index line is written. A failure here leaves that line in place.
  if (counted_too) {
    Result<void> counted =
        token_index::token_index_write_pid(qm_dir, *tokenizer, *token_count, sources);
    if (!counted) return std::unexpected(counted.error());
  }
  return line_hash;
}

}  // namespace qm::indexer
