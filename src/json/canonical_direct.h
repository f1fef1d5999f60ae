// The direct canonical walker: the canonical text of a JSON text of the shapes data files
// hold, written in one pass through a raw pointer into room made once, with no parser
// state to consult per token. It gives up (returns nullptr) on anything it does not
// handle itself: every error, nesting past the limit, a number that takes the float
// rule's slow corners, a lone surrogate. The caller then runs the general walker, which
// gives the same text or the reader's exact error, so giving up never changes a result.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::json {

// The room the walker needs at its output for a text of n bytes. Canonical text is never
// longer than its source but for floats ("1e5" -> "100000.0", at most 8 times), and the
// token writers store whole blocks a little past their ends.
constexpr std::size_t direct_room(std::size_t n) { return 8 * n + 64; }

// Writes the canonical text of `text` at `out`, which has direct_room(text.size())
// writable bytes; returns the end of the text written, or nullptr when the general
// walker must decide. `check_utf8` as for the reader. Uses per-thread scratch.
char* canonicalize_direct(std::string_view text, char* out, bool check_utf8);

}  // namespace qm::json
