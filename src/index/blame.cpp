#include "index/blame.h"

#include "json/value.h"
#include "store/document_index.h"
#include "store/hash.h"
#include "util/hex.h"

namespace qm::blame {

Result<std::vector<DocumentRecord>> blame(const std::filesystem::path& qm_dir,
                                          std::string_view /*file*/,
                                          std::string_view line_content) {
  unsigned drifts = 0;
  Result<Digest> digest = digest_json_text(line_content, true, &drifts);
  // Text that is not JSON is looked up as the string it spells, untrimmed, so a line
  // tracked as a plain string is found by its own text.
  if (!digest) {
    return document_index::lookup_document(
        qm_dir, compute_hash(json::JsonValue::string(std::string(line_content))));
  }
  auto found = document_index::lookup_document(qm_dir, to_hex(*digest));
  if (!found || drifts == 0) return found;
  // The line may have been tracked under a neighbouring value of its floats: those
  // records follow the line's own.
  for (const Digest& other : drift_digests(line_content, *digest, drifts)) {
    auto more = document_index::lookup_document(qm_dir, to_hex(other));
    if (!more) return more;
    found->insert(found->end(), std::make_move_iterator(more->begin()),
                  std::make_move_iterator(more->end()));
  }
  return found;
}

std::vector<myers::Op> blame_diff(std::span<const myers::LineRef> old_lines,
                                  std::span<const myers::LineRef> new_lines) {
  return myers::diff(old_lines, new_lines);
}

}  // namespace qm::blame
