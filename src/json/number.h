// The number rules of the JSON reader: the kind an integer token gets and the float
// rule. The float rule is deliberately not correctly rounded: stored content hashes were
// formed from doubles read exactly this way, so it must be reproduced step by step and
// never replaced by a correctly rounded conversion. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

namespace qm::json {

// The double nearest 10^k, for k from 0 to 308.
double pow10_nearest(int k);

// The float rule's last steps: significand S (already accumulated, digits that did not
// fit dropped), decimal exponent D, and the sign. Returns false when the value is out
// of range (the caller reports "number out of range"); otherwise stores the double.
bool float_from_parts(std::uint64_t significand, std::int64_t exponent, bool negative,
                      double& out);

}  // namespace qm::json
