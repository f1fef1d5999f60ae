#include "blame.h"

#include "hash.h"
#include "indexer.h"
#include "json/value.h"

namespace qm::blame {

Result<std::vector<DocumentRecord>> blame(const std::filesystem::path& qm_dir,
                                          std::string_view /*file*/,
                                          std::string_view line_content) {
  Result<std::string> line_hash = hash_json_text(line_content);
  // Text that is not JSON is looked up as the string it spells, untrimmed, so a line
  // tracked as a plain string is found by its own text.
  if (!line_hash) line_hash = compute_hash(json::JsonValue::string(std::string(line_content)));
  return indexer::lookup_document(qm_dir, *line_hash);
}

std::vector<myers::Op> blame_diff(std::span<const myers::LineRef> old_lines,
                                  std::span<const myers::LineRef> new_lines) {
  return myers::diff(old_lines, new_lines);
}

}  // namespace qm::blame
