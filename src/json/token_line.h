// The two plain shapes in which the system itself writes a token-index line, recognised
// without the JSON reader: the sorted form of a merged or revoked file
// {"revoked":…,"sources":[…],"token_count":…,"tokenizer":…} and the entry text
// {"token_count":…,"sources":[…],"tokenizer":…,"revoked":…}, with texts of printable
// ASCII that need no escape and a count of at most 19 digits. Whatever this accepts, the
// record reader reads as the same TokenIndexEntry; everything else is left to the
// reader. The whole-index walks (binary build, revocation) meet millions of such lines.
// Stateless; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::token_line {

enum class Form { Sorted, EntryText };

struct PlainEntry {
  Form form = Form::Sorted;
  bool revoked = false;
  std::uint64_t token_count = 0;
  std::string_view sources;    // between the brackets, as json::for_each_text takes it
  std::string_view tokenizer;  // without its quotes
};

// The entry of `line` (one trailing CR allowed, as trailing white space) when the line
// has one of the two plain shapes exactly; nullopt otherwise. Views point into `line`.
std::optional<PlainEntry> scan_plain_entry(std::string_view line);

// The sorted form whose sources are all keys, 64 hexadecimal digits of either case, as
// nearly every line of a merged file is: the keys decoded as the line is scanned, in the
// same pass. Whatever this accepts, scan_plain_entry accepts too, with `revoked` the
// same and each source decoding to the key here; lines with more than kMaxKeys sources
// are left to it.
struct HexSourcesEntry {
  static constexpr std::size_t kMaxKeys = 8;
  bool revoked = false;
  std::size_t key_count = 0;
  std::array<std::array<std::uint8_t, 32>, kMaxKeys> keys;
};
bool scan_hex_sources_entry(std::string_view line, HexSourcesEntry& out);

}  // namespace qm::token_line
