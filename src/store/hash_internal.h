// The content hash as text of canonical text already written and of JSON text read by
// the reader's rules, beside hash.h, for the tests that hold the digests of the streamed
// and the batched hashing to it. Only tests include this header (and hash.cpp, which
// defines it).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qm {

// The hash of canonical text already written (the caller guarantees it is canonical).
std::string hash_text(std::string_view canonical_text);
// compute_hash(parse(text)) without building the value; the reader's error when the text
// does not parse.
Result<std::string> hash_json_text(std::string_view text, bool check_utf8 = true);

}  // namespace qm
