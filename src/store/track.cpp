#include "store/track.h"

#include "store/document_index.h"
#include "store/hash.h"
#include "store/token_index.h"

namespace qm::track {

Result<std::string> track(const std::filesystem::path& qm_dir, const json::JsonValue& record,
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
  if (Result<void> indexed = document_index::index_document(qm_dir, line_hash, file, sources);
      !indexed) {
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

}  // namespace qm::track
