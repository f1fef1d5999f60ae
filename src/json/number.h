// The number rules of the JSON reader: the kind an integer token gets and the float
// rule. The float rule is deliberately not correctly rounded: stored content hashes were
// formed from doubles read exactly this way, so it must be reproduced step by step and
// never replaced by a correctly rounded conversion. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::json {

// The float rule's last steps: significand S (already accumulated, digits that did not
// fit dropped), decimal exponent D, and the sign. Returns false when the value is out
// of range (the caller reports "number out of range"); otherwise stores the double.
bool float_from_parts(std::uint64_t significand, std::int64_t exponent, bool negative, double& out);

// True when the float rule may read S x 10^D other than as the double nearest it (S of
// 2^53 or more, or D outside -22 to 22, where the conversion or the power of ten rounds
// on its own), or when the canonical text of the double it gives may be read so: that
// text can lift D above 22 (1.234e+36 written for 123400000000000e22) or S to 2^53 and
// more (7258376262419700.0 written for 72583762624197e2). Zero is read exactly.
bool float_rule_may_drift(std::uint64_t significand, std::int64_t exponent);

// How the float rule's reading of `token` (`rule_value`) drifts, as bits: kDriftRounded
// when it is not the double nearest the token's value (so a line's correctly rounded
// value differs from the value it reads as), kDriftReread when the canonical text of
// `rule_value` reads by the rule as another double (so does its canonical text read
// again); 0 when neither. Worth asking only where float_rule_may_drift holds.
inline constexpr unsigned kDriftRounded = 1;
inline constexpr unsigned kDriftReread = 2;
unsigned float_token_drifts(std::string_view token, double rule_value);

// Adds to `drifts` the float_token_drifts of the float token `token`, which the rule
// reads as S x 10^D of the given sign. Asks only where float_rule_may_drift holds and a
// bit is still clear, so a walker calls it on every float token.
inline void add_float_drifts(unsigned& drifts, std::string_view token, std::uint64_t significand,
                             std::int64_t exponent, bool negative) {
  if (drifts == (kDriftRounded | kDriftReread) || !float_rule_may_drift(significand, exponent)) {
    return;
  }
  double rule_value;
  if (float_from_parts(significand, exponent, negative, rule_value)) {
    drifts |= float_token_drifts(token, rule_value);
  }
}

// The double nearest the value of `token`, a number token of the reader's grammar that
// the float rule read as `rule_value` (which tells a value below the least subnormal,
// giving a zero of the token's sign, from one past the largest double). False in that
// last case.
bool read_correctly_rounded(std::string_view token, double rule_value, double& out);

}  // namespace qm::json
