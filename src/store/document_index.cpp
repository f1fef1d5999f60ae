#include "store/document_index.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "store/storage.h"
#include "util/layer_scan.h"
#include "util/lines.h"

namespace qm::document_index {
namespace {

// The offset of the first occurrence of `needle` in `bytes` at or after `from`, or the
// size; an empty needle is never found. The library's search skips ahead by the needle's
// length where it can, which a shard of one hash prefix (every line_hash in it starts
// with the same two digits) does not slow down.
std::size_t find_at(std::string_view bytes, std::string_view needle, std::size_t from) {
  if (needle.empty() || from >= bytes.size()) return bytes.size();
  const void* hit =
      ::memmem(bytes.data() + from, bytes.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data())
             : bytes.size();
}

// Calls `fn(line)`, in order, for exactly the lines of `bytes` (split by the JSON Lines
// rule) that hold `needle` or a backslash. Neither holds a line feed or a carriage
// return, so a hit's line is not empty and ends where the next line feed is.
template <class Fn>
void for_each_line_holding(std::string_view bytes, std::string_view needle, Fn&& fn) {
  const std::size_t size = bytes.size();
  std::size_t cursor = 0;
  std::size_t found = find_at(bytes, needle, 0);
  std::size_t backslash = find_at(bytes, "\\", 0);
  while (true) {
    const std::size_t hit = std::min(found, backslash);
    if (hit >= size) return;
    const HitLine around = line_around_hit(bytes, cursor, hit);
    fn(around.line);
    cursor = around.next;
    if (cursor >= size) return;
    if (found < cursor) found = find_at(bytes, needle, cursor);
    if (backslash < cursor) backslash = find_at(bytes, "\\", cursor);
  }
}

}  // namespace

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
  const std::optional<std::string> needle = scan::quoted_needle(line_hash);
  for_each_line_holding(*bytes, needle ? std::string_view(*needle) : std::string_view(), keep);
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
