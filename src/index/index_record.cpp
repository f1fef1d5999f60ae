/*
 * Writes and reads the index layer's lines {"id":...,"refs":[...]}: append_index_record spells
 * each packed shard name as two characters, and RecordReader::read turns a line back into an
 * IndexEntry whose refs are ShardRefs parsed as hex bytes.
 */
#include "index/index_record.h"
#include "index/index_record_internal.h"

#include "json/writer.h"
#include "util/hex.h"
#include "util/name_sets.h"

namespace qm::index_record {

using binary_index::IndexRef;
using binary_index::ShardRef;

// The high byte comes first: 0x6162 gives "ab".
std::string unpack(Name2 name) {
  return {static_cast<char>(name >> 8), static_cast<char>(name & 0xFF)};
}

// Used before a name becomes a file in the layer directory, so both characters must form one plain
// file name there.
bool plain_file_name(Name2 name) {
  const char a = static_cast<char>(name >> 8);
  const char b = static_cast<char>(name & 0xFF);
  for (const char c : {a, b}) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return !(a == '.' && b == '.');
}

void append_index_record(std::string& out, std::string_view id,
                         std::span<const std::uint64_t> refs) {
  out += "{\"id\":";
  json::write_string(id, out);
  out += ",\"refs\":[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(unpack(NameSets::name_of(refs[i])), out);
  }
  out += "]}\n";
}

// An optional '+', then hex digits of either case, leading zeros allowed: "+1A" gives 26, while
// "100" is refused once its last digit passes 255.
std::optional<std::uint8_t> parse_shard_ref(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + digit;
    // Checked after each digit, so value never exceeds 0xFF * 16 + 15.
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::vector<IndexRef> parse_shard_refs(const std::vector<json::JsonValue>& refs) {
  std::vector<IndexRef> out;
  for (const json::JsonValue& element : refs) {
    if (element.kind() != json::Kind::String) continue;
    if (const auto shard = parse_shard_ref(element.as_string())) {
      out.emplace_back(std::in_place_type<ShardRef>, *shard);
    }
  }
  return out;
}

// Only a string id of 64 hex digits makes an entry; a missing or non-array refs still gives one
// with no references, and ref texts that do not parse are skipped.
bool RecordReader::read(std::string_view line, binary_index::IndexEntry& out) {
  static constexpr std::string_view kNames[] = {"id", "refs"};
  if (!reader_.read(line, kNames, members_)) return false;
  const member_scan::Member& id = members_[0];
  const member_scan::Member& refs = members_[1];
  if (!id.present || id.kind != json::Next::String) return false;
  const auto key = binary_index::parse_source_key(id.text);
  if (!key) return false;
  out.key = *key;
  // The same entry may be filled line after line, so earlier references must go.
  out.refs.clear();
  if (refs.present && refs.kind == json::Next::Array) {
    for (const std::string_view text : refs.texts) {
      if (const auto shard = parse_shard_ref(text)) {
        out.refs.emplace_back(std::in_place_type<ShardRef>, *shard);
      }
    }
  }
  return true;
}

}  // namespace qm::index_record
