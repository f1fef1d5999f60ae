// Lowercase hexadecimal encoding and case-blind decoding of byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Two lowercase digits per byte, most significant nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes an even-length string of digits in either case; nullopt on any other input.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace qm
