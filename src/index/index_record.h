// The record of the index layer: one line {"id":<text>,"refs":[<shard name>,...]} per
// author named by a section and per section, members in sorted order, in the file
// .qm/index/<group> where the group is the first two bytes of the id. This unit alone
// writes and reads those lines and the two-byte names of groups and shards. Stateless;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "index/binary_index.h"
#include "json/member_scan.h"

namespace qm::index_record {

// A two-byte name (a shard name, a group name) packed with its first byte high, so that
// packed names sort in the byte order of the names.
using Name2 = std::uint16_t;

// The packed first two bytes of `text`; requires two bytes at least.
inline Name2 pack(std::string_view text) {
  return static_cast<Name2>((static_cast<unsigned char>(text[0]) << 8) |
                            static_cast<unsigned char>(text[1]));
}

// The two bytes of a packed name.
std::string unpack(Name2 name);

// Whether the text's first two bytes can be cut off as whole characters: it has two
// bytes, and a third one, if any, does not continue a multi-byte character. Only such
// texts name a group or a shard.
inline bool cuttable(std::string_view text) {
  return text.size() >= 2 &&
         (text.size() == 2 || (static_cast<unsigned char>(text[2]) & 0xC0) != 0x80);
}

// Whether a group's name may become the file .qm/index/<name>: false for a name that
// would leave the directory or name something else ('/', '\\', ':', "..") and for one
// holding a NUL, which no path can carry.
bool plain_file_name(Name2 name);

// Appends the record of `id` and its LF to `out`; `refs` are the shard names as the
// pairs of NameSets::names(), in the order written.
void append_index_record(std::string& out, std::string_view id,
                         std::span<const std::uint64_t> refs);

// One element of a record's "refs" as a shard number: an optional '+', then one or more
// hex digits of either case, leading zeros allowed, value at most ff; nullopt otherwise.
std::optional<std::uint8_t> parse_shard_ref(std::string_view text);

// Reads lines of the layer back into entries, reusing its buffers from line to line.
class RecordReader {
 public:
  // The entry of `line`: its "id" as a source key and the shard references of its "refs"
  // list (none when "refs" is missing or not a list). False, `out` unspecified, when
  // the line does not parse or its "id" is not a text or not a source key.
  bool read(std::string_view line, binary_index::IndexEntry& out);

 private:
  member_scan::MemberReader reader_;
  member_scan::Member members_[2];
};

}  // namespace qm::index_record
