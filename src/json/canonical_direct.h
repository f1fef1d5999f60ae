// The direct canonical walker: the canonical text of a JSON text of the shapes data files
// hold, written in one pass through a raw pointer, with no parser state to consult per
// token. It gives up on anything it does not handle itself: every error (a number out of
// range among them), nesting past the limit, a lone surrogate, and a long object found
// out of order after its front went to the digest. The caller then
// runs the general walker, which gives the same text or the reader's exact error, so
// giving up never changes a result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/sha256.h"

namespace qm::json {

// Appends the canonical text of `text` to `out`; false, `out` as it was, when the
// general walker must decide. `check_utf8` as for the reader. Uses per-thread scratch.
// On success `*drifts`, when given, holds how the floats of the text drift: the bits
// of float_token_drifts (number.h) of each, together.
bool canonicalize_direct(std::string_view text, std::string& out, bool check_utf8,
                         unsigned* drifts = nullptr);

// The SHA-256 of the canonical text of `text`, the text passed to the digest in blocks
// as it is made once it is long; nothing when the general walker must decide. `buffer`
// is the working space (its content is replaced). Uses the thread's Sha256Stream.
// `*drifts` as above.
std::optional<Digest> canonical_digest_direct(std::string_view text, std::string& buffer,
                                              bool check_utf8, unsigned* drifts = nullptr);

// One text's outcome in canonical_digests_direct.
struct DirectDigest {
  Digest digest;
  unsigned drifts = 0;
  bool done = false;  // false where the general walker must decide; then nothing else holds
};

// canonical_digest_direct of each of `texts` into the same place of `out` (as large).
// Where the processor has SHA instructions, the canonical texts of four lines at a time
// are compressed side by side (sha256_blocks.h), which costs about two thirds of
// hashing them one after another.
void canonical_digests_direct(std::span<const std::string_view> texts, bool check_utf8,
                              std::span<DirectDigest> out);

}  // namespace qm::json
