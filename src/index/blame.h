// Blame attribution: which tracked records a line of a data file came from, and the
// line-level opcodes between two versions of a file, so that attribution can follow lines
// across edits. Neither keeps state; both are safe on any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "util/error.h"
#include "util/myers.h"

namespace qm::blame {

// The document-index records of the line: `line_content` is read as one JSON value (white
// space around it allowed) or, when it does not read, taken as the JSON string of exactly
// its text; the value's content hash is then looked up with lookup_document. A line
// holding a float that the float rule reads inexactly is also looked up under its
// drift_digests (hash.h): the records of the line's own hash come first, then those of
// each further hash in turn, each in line order; a record carries the hash it was
// found by, so none comes twice. `file` takes no part in the lookup. Fails with lookup_document's
// errors (a shard that cannot be read); a missing shard or an unknown hash gives an empty list.
Result<std::vector<DocumentRecord>> blame(const std::filesystem::path& qm_dir,
                                          std::string_view file, std::string_view line_content);

// The diff engine's operations from `old_lines` to `new_lines` (myers::diff): a shortest
// edit script, compacted and merged. Never fails.
std::vector<myers::Op> blame_diff(std::span<const myers::LineRef> old_lines,
                                  std::span<const myers::LineRef> new_lines);

}  // namespace qm::blame
