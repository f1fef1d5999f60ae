// index.bin, the binary document index at <qm_dir>/.qm/index.bin: 32-byte keys (author
// ids, section hashes, token-index sources) mapped to short lists of references. This
// unit owns the file's bytes: the layout below, its writer (build_index is the only
// producer), the trailer writer, the opener and the lookup. A BinaryIndex is immutable
// once opened, so several threads may look up in one at once.
//
// Layout, all integers little-endian:
//
//   offset      width   field            contents
//   0           8       magic            ASCII "QMIDXF02"
//   8           4       record_count     u32, number of records
//   12          4       reserved         u32, always 0
//   16          8       fanout_offset    u64, file position T of the fan-out (high half 0)
//   24          T - 24  records          one per key, contiguous, ascending key order
//   T           2048    fan-out          256 slots of u64: slot b holds the position of
//                                        the first record whose key begins with byte b,
//                                        0 when none does (records start at 24)
//   T + 2048    4       trailer count    only with a line-offset trailer: u32 N
//   T + 2052    4 × N   line starts      N × u32, ascending, of one data file
//
// Record:                       Reference forms inside a payload:
//   0   32  key                   shard (tag 0), 2 bytes:
//   32  2   u16 payload length L     0x00, u8 shard (the shard name's two hex digits)
//   34  L   the references,       token line (tag 1), 12 + K bytes:
//           back to back             0x01, u8 K, K bytes tokenizer name (UTF-8),
//                                    u16 file_number, u32 line_offset, u32 line_length
//
// Every length, count and position written matches the bytes that follow: the writer
// leaves out each reference that would not fit its fields or its record's payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/mmap.h"

namespace qm::binary_index {

inline constexpr std::string_view kMagic = "QMIDXF02";
// The earlier format, refused with a message that tells the user to rebuild.
inline constexpr std::string_view kOldMagic = "QMIDXF01";

inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::size_t kRecordCountOffset = 8;
inline constexpr std::size_t kReservedOffset = 12;
inline constexpr std::size_t kFanoutOffsetField = 16;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kFanoutSlots = 256;
inline constexpr std::size_t kFanoutSize = kFanoutSlots * 8;
inline constexpr std::size_t kTrailerCountSize = 4;
// An index without records: header and fan-out. The smallest file the opener accepts.
inline constexpr std::size_t kMinFileSize = kHeaderSize + kFanoutSize;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kRecordHeadSize = kKeySize + 2;
inline constexpr std::size_t kShardRefSize = 2;
// Tag, name length, file number, line offset, line length; the name's bytes come on top.
inline constexpr std::size_t kTokenLineRefFixedSize = 1 + 1 + 2 + 4 + 4;

inline constexpr std::uint8_t kShardTag = 0;
inline constexpr std::uint8_t kTokenLineTag = 1;

// Format limits: the widest value each field can hold.
inline constexpr std::size_t kMaxPayload = 0xFFFF;
inline constexpr std::size_t kMaxTokenizerName = 0xFF;
inline constexpr std::uint64_t kMaxFileNumber = 0xFFFF;
inline constexpr std::uint64_t kMaxPosition = 0xFFFFFFFF;

static_assert(kMagic.size() == kMagicSize && kOldMagic.size() == kMagicSize);
static_assert(kHeaderSize == kMagicSize + 4 + 4 + 8);
static_assert(kMinFileSize == 2072);
static_assert(kTokenLineRefFixedSize == 12);

using Key = std::array<std::uint8_t, kKeySize>;

struct ShardRef {
  std::uint8_t shard = 0;
  friend bool operator==(const ShardRef&, const ShardRef&) = default;
};

struct TokenLineRef {
  std::string tokenizer;
  std::uint16_t file_number = 0;  // the token index's numbered file holding the line
  std::uint32_t line_offset = 0;  // byte position of the line's first byte in that file
  std::uint32_t line_length = 0;  // bytes, without the LF, with a CR before it
  friend bool operator==(const TokenLineRef&, const TokenLineRef&) = default;
};

using IndexRef = std::variant<ShardRef, TokenLineRef>;

// One key and its references, in the order they were added.
struct IndexEntry {
  Key key{};
  std::vector<IndexRef> refs;
};

// A source key: exactly 64 hexadecimal digits (0-9, a-f, A-F) decoded to 32 bytes;
// nullopt for any other text.
std::optional<Key> parse_source_key(std::string_view text);

// --- encoder and decoder: the only code that knows the offsets above ------------------

// The bytes a reference takes in a payload.
std::size_t encoded_ref_size(const IndexRef& ref);

// The whole file for `entries` (sorted stably by key, every entry a record) with the
// fan-out position already filled in. References that break a limit (a tokenizer name
// over 255 bytes, or one that would take the payload past 65,535 bytes) are left out.
// Fails, with nothing written, when the file would reach 4 GiB or the records would not
// fit the 32-bit count.
Result<std::string> encode_binary_index(std::vector<IndexEntry> entries);

// The lookup over the bytes of a whole index.bin (what lookup_binary_index runs on the
// map): every position taken from the bytes is checked against their size before it is
// read, whatever they hold.
std::vector<IndexRef> lookup_in_bytes(std::span<const std::uint8_t> bytes, const Key& key);

// Decodes a record's payload: references while whole ones remain; an unknown tag or a
// reference running past the payload's end stops decoding, keeping those before it.
std::vector<IndexRef> decode_payload(std::span<const std::uint8_t> payload);

// --- files -------------------------------------------------------------------------------

// Writes <qm_dir>/.qm/index.bin anew from `entries`: created or truncated in place (never
// through a temporary file, and .qm is not created), header, records, fan-out, then
// fan-out position patched at byte 16, then verified by reopening. Returns the number of
// records. Errors: "creating {}" when the file cannot be created; "failed to re-open
// binary index for verification"; "verification failed: expected {} entries, stored {}";
// the OS message alone for any write, the second open and the seek. A failure after the
// create leaves the file as far as written. Limits are handled as encode_binary_index's.
Result<std::uint64_t> write_binary_index(const std::filesystem::path& qm_dir,
                                         std::vector<IndexEntry> entries);

// Appends the JsonlLineOffsets trailer of `data_file` to index.bin: u32 N, then N u32
// line starts (0, then i + 1 for every LF at i that is not the file's last byte). A
// missing or empty data file appends nothing. Errors: the open_mmap error of the data
// file; "opening {} for append" when index.bin cannot be opened (it is not created);
// the OS message for a write. A data file of 4 GiB or more is refused before index.bin
// is touched, since its line starts would not fit their u32 fields.
Result<void> append_jsonl_line_offsets(const std::filesystem::path& qm_dir,
                                       const std::filesystem::path& data_file);

// An open read-only view of index.bin: the map of the whole file and its trailer's
// count and position (both 0 without a trailer). Only size and magic were checked, so
// every lookup stays inside the mapped bytes by itself. Move-only; unmaps on release.
class BinaryIndex {
 public:
  BinaryIndex(MappedFile map, std::uint32_t jsonl_line_count, std::uint32_t line_offsets_pos)
      : map_(std::move(map)),
        jsonl_line_count_(jsonl_line_count),
        line_offsets_pos_(line_offsets_pos) {}

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(map_.text().data()), map_.size()};
  }
  std::uint32_t jsonl_line_count() const { return jsonl_line_count_; }
  std::uint32_t line_offsets_pos() const { return line_offsets_pos_; }

 private:
  MappedFile map_;
  std::uint32_t jsonl_line_count_ = 0;
  std::uint32_t line_offsets_pos_ = 0;
};

// Opens <qm_dir>/.qm/index.bin. Absent when its metadata cannot be read (missing file),
// and, once size and magic have passed, when its fan-out position T is 0: the writer
// patches T in last, and records start at 24, so such a file is an index whose build
// failed part-way or is still running, and reads as no index at all. Errors: "opening {}"; "binary
// index file too small: {} bytes" (below 2072 bytes, checked before the magic); "binary index
// format QMIDXF01 is no longer supported; run `qm index build` to rebuild"; "binary index magic
// mismatch"; the OS message for the size query or the map.
Result<std::optional<BinaryIndex>> open_binary_index(const std::filesystem::path& qm_dir);

// The references stored for `key_text` (64 hex digits, either case), in stored order.
// Never fails: a bad key text, a key not stored, or any position or length in the file
// that would lead outside it gives an empty list (or the references decoded before a
// damaged one). With two records for one key, the first is found.
std::vector<IndexRef> lookup_binary_index(const BinaryIndex& index, std::string_view key_text);
// The same for a decoded key.
std::vector<IndexRef> lookup_binary_index(const BinaryIndex& index, const Key& key);

}  // namespace qm::binary_index
