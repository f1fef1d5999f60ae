// Canonical text straight from JSON text: reads one value by the reader's rules and
// appends the canonical text of the value it holds, without building the value. The
// result is byte for byte write(parse(text)), which the content hash of a stored line
// is formed from; skipping the tree makes the per-line hashing of whole data files
// cheap. Stateless apart from per-thread scratch buffers; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::json {

// Appends the canonical text of the value in `text` to `out`. On failure `out` holds
// its old content plus unspecified bytes, and the error is the reader's, message and
// position, exactly as parse() reports it.
Result<void> canonicalize(std::string_view text, std::string& out, bool check_utf8 = true);

}  // namespace qm::json
