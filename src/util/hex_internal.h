// Decoding of hexadecimal text of any length, beside hex.h, for the tests that hold the
// encoder to it. Only tests include this header (and hex.cpp, which defines it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/hex.h"

namespace qm {

// Decodes an even-length string of digits in either case; nullopt on any other input.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace qm
