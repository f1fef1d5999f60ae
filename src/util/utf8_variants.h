// The forms of the whole-range UTF-8 check, by name, for the tests that hold each one
// to the scalar reference and for the benchmark that compares them. Callers elsewhere
// use utf8::is_valid, which picks the widest form the processor runs. Pure functions,
// safe on any thread.
#pragma once

#include <span>

namespace qm::utf8 {

enum class Variant {
  kScalar = 0,  // one character at a time, is_valid_scalar
  kSsse3,       // 16-byte steps
  kAvx2,        // 32-byte steps
};

// Every variant this file knows, narrowest first.
std::span<const Variant> all_variants();

// A short name for reports ("scalar", "ssse3", "avx2").
const char* variant_name(Variant variant);

// Whether this build and this processor can run `variant`; kScalar always can.
bool variant_available(Variant variant);

// The variant is_valid uses here.
Variant chosen_variant();

// is_valid(begin, end, readable_end) computed by `variant`, which must be available.
bool is_valid_with(Variant variant, const char* begin, const char* end, const char* readable_end);

}  // namespace qm::utf8
