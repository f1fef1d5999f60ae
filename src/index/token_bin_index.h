// The token binary index <qm_dir>/.qm/token-index.<tokenizer>.bin: a file derived from
// the numbered files of one tokenizer's merged directory, replaced whole by every build,
// read through a read-only map and changed in place only in its revoked bytes. This unit
// owns its bytes: the format below, its encoder and decoders, the builder, the reader
// handle and the freshness test. A TokenBinIndex is immutable once open; several threads
// may read one, but nothing here starts a thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/token_line.h"
#include "store/token_index.h"
#include "util/error.h"
#include "util/mmap.h"

namespace qm::token_bin_index {

// --- the file format ----------------------------------------------------------------------
//
// All integers are little-endian; there is no padding between fields or records.
//
// Header, 64 bytes at offset 0:
//   off  size  field            meaning
//     0     9  magic            "QMIDXTI01"
//     9     4  version          u32, 1
//    13     4  entry_count      u32, E
//    17     4  key_count        u32, K, the number of postings records (distinct keys)
//    21     4  entries_offset   u32, first entry; the builder writes 64
//    25     4  postings_offset  u32, first postings record: 64 + 16 * E
//    29     4  fanout_offset    u32, postings_offset + sum of (34 + 4 * n) over the records
//    33    31  reserved         zero
//
// Entry, 16 bytes, entry i at entries_offset + 16 * i (one per line of the numbered files
// that parses as a TokenIndexEntry; files by number, lines in file order):
//     0     2  file_number      u16, number of the numbered file holding the line
//     2     4  line_offset      u32, position of the line's first byte in that file
//     6     4  line_length      u32, bytes of the line without its LF (a CR is counted)
//    10     1  revoked          u8, 1 or 0 as written; readers take non-zero as revoked
//    11     5  reserved         zero
//
// Postings record, K of them from postings_offset, ascending by key as unsigned bytes:
//     0    32  key              the source key (64 hex digits of a source, decoded)
//    32     2  posting_count    u16, n
//    34   4*n  entry_indices    u32 each, ascending; an entry naming one key twice
//                               (in either letter case) is listed twice
//
// Fan-out, 2048 bytes at fanout_offset, the end of the file: 256 u64 slots, slot b
// holding the position of the first postings record whose key begins with byte b, 0 when
// none does. Only the lower 32 bits are used.

inline constexpr std::string_view kMagic = "QMIDXTI01";
inline constexpr std::uint32_t kVersion = 1;

inline constexpr std::size_t kMagicAt = 0;
inline constexpr std::size_t kVersionAt = 9;
inline constexpr std::size_t kEntryCountAt = 13;
inline constexpr std::size_t kKeyCountAt = 17;
inline constexpr std::size_t kEntriesOffsetAt = 21;
inline constexpr std::size_t kPostingsOffsetAt = 25;
inline constexpr std::size_t kFanoutOffsetAt = 29;
inline constexpr std::size_t kHeaderReservedAt = 33;
inline constexpr std::size_t kHeaderReservedSize = 31;
inline constexpr std::size_t kHeaderSize = 64;
static_assert(kMagicAt + kMagic.size() == kVersionAt);
static_assert(kHeaderReservedAt == kFanoutOffsetAt + 4);
static_assert(kHeaderReservedAt + kHeaderReservedSize == kHeaderSize);

inline constexpr std::size_t kEntryFileNumberAt = 0;
inline constexpr std::size_t kEntryLineOffsetAt = 2;
inline constexpr std::size_t kEntryLineLengthAt = 6;
inline constexpr std::size_t kEntryRevokedAt = 10;
inline constexpr std::size_t kEntryReservedAt = 11;
inline constexpr std::size_t kEntrySize = 16;
static_assert(kEntryLineOffsetAt == kEntryFileNumberAt + 2);
static_assert(kEntryLineLengthAt == kEntryLineOffsetAt + 4);
static_assert(kEntryRevokedAt == kEntryLineLengthAt + 4);
static_assert(kEntryReservedAt + 5 == kEntrySize);

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kPostingCountAt = 32;
inline constexpr std::size_t kPostingsRecordHeaderSize = 34;
inline constexpr std::size_t kEntryIndexSize = 4;
static_assert(kPostingCountAt == kKeySize && kPostingsRecordHeaderSize == kKeySize + 2);

inline constexpr std::size_t kFanoutSlots = 256;
inline constexpr std::size_t kFanoutSlotSize = 8;
inline constexpr std::size_t kFanoutSize = kFanoutSlots * kFanoutSlotSize;
inline constexpr std::size_t kEmptyFileSize = kHeaderSize + kFanoutSize;
static_assert(kFanoutSize == 2048 && kEmptyFileSize == 2112);

// Limits of the format, checked by the encoder before anything is written.
inline constexpr std::uint64_t kMaxPostingsPerKey = 0xFFFF;
inline constexpr std::uint64_t kMaxFileNumber = 0xFFFF;
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFF;

// The header fields a reader keeps (key_count is written but never needed to read).
struct Header {
  std::uint32_t version = kVersion;
  std::uint32_t entry_count = 0;
  std::uint32_t key_count = 0;
  std::uint32_t entries_offset = kHeaderSize;
  std::uint32_t postings_offset = kHeaderSize;
  std::uint32_t fanout_offset = kHeaderSize;
};

// A source key: a source text of exactly 64 hexadecimal digits (either case), decoded.
using SourceKey = std::array<std::uint8_t, kKeySize>;
// nullopt for any other text.
std::optional<SourceKey> source_key(std::string_view text);

// What the builder knows of one parsed line. Wide fields, so that the encoder can refuse
// values the format cannot hold instead of storing them truncated.
struct EntryLocation {
  std::uint64_t file_number = 0;
  std::uint64_t line_offset = 0;
  std::uint64_t line_length = 0;
  bool revoked = false;
};

struct Postings {
  SourceKey key{};
  std::vector<std::uint32_t> entry_indices;  // ascending
};

// The whole file for `entries` in order and `postings` (which must be sorted by key,
// without duplicate keys): header, entries, postings, fan-out. Fails, naming the limit,
// when a key has more than 65,535 indices, a file number exceeds 65,535, a line offset
// or length exceeds 32 bits, or the file would exceed 4,294,967,295 bytes.
Result<std::string> encode_token_bin_index(std::span<const EntryLocation> entries,
                                           std::span<const Postings> postings);

// The header of a file of at least kHeaderSize bytes. Fails with "token binary index
// magic mismatch" or "unsupported token binary index version: {}"; no other field is
// checked.
Result<Header> decode_header(std::span<const std::byte> file);

// --- the reader handle --------------------------------------------------------------------

// One entry as the file holds it.
struct TokenBinEntry {
  std::uint32_t line_offset = 0;
  std::uint32_t line_length = 0;
  std::uint16_t file_number = 0;
  bool revoked = false;
  friend bool operator==(const TokenBinEntry&, const TokenBinEntry&) = default;
};

// An open, read-only view of one token binary index: the map of the whole file, its
// path and the header's positions. Every read below stays inside the mapped bytes
// whatever they hold. Move-only; views die with it.
class TokenBinIndex {
 public:
  TokenBinIndex(std::filesystem::path path, MappedFile map, const Header& header)
      : path_(std::move(path)), map_(std::move(map)), header_(header) {}

  const std::filesystem::path& path() const { return path_; }
  std::span<const std::byte> bytes() const { return map_.bytes(); }
  std::uint32_t entry_count() const { return header_.entry_count; }
  std::uint32_t entries_offset() const { return header_.entries_offset; }
  std::uint32_t fanout_offset() const { return header_.fanout_offset; }

 private:
  std::filesystem::path path_;
  MappedFile map_;
  Header header_;
};

struct BuildCounts {
  std::uint64_t entries = 0;  // E
  std::uint64_t keys = 0;     // K
};

// Builds the file anew from the numbered files of the merged directory (number order,
// lines split at LF with runs of LF skipped and a CR kept in the line, only lines that
// parse as a TokenIndexEntry taking a number), then re-opens it to verify the entry
// count. Refuses a tokenizer name with '/' or '\\' before touching any file; fails with
// "no merged token-index directory for tokenizer '{}'" when the directory is missing.
// The file is written to a temporary beside it and renamed into place, so every failure
// before the rename (a limit of the format, a failed write: "creating {}" over the OS
// reason when the file cannot be created) leaves an existing file as it was.
Result<BuildCounts> token_index_build_binary_index(const std::filesystem::path& qm_dir,
                                                   std::string_view tokenizer);

// The same build for a caller that reads the numbered files itself, line by line (the
// index build, which reads them anyway for references of its own): the lines of every
// numbered file in number order, then finish(). Lines that are not entries are skipped
// as above. Move-only.
class BinaryIndexBuilder {
 public:
  BinaryIndexBuilder();
  BinaryIndexBuilder(BinaryIndexBuilder&&) noexcept;
  BinaryIndexBuilder& operator=(BinaryIndexBuilder&&) noexcept;
  ~BinaryIndexBuilder();

  // Makes room for about `entries` entries and `postings` postings (a hint).
  void reserve(std::uint64_t entries, std::uint64_t postings);
  // A raw line of numbered file `number` at byte `offset` of that file.
  void add_line(std::uint64_t number, std::uint64_t offset, std::string_view line);
  // The same for a line that token_line::scan_hex_sources_entry has read as `entry`.
  void add_hex_entry(std::uint64_t number, std::uint64_t offset, std::size_t length,
                     const token_line::HexSourcesEntry& entry);
  // Lays out, writes and verifies the file of `tokenizer`, as the build above does once
  // it has read the lines; the builder is spent afterwards.
  Result<BuildCounts> finish(const std::filesystem::path& qm_dir, std::string_view tokenizer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Absent when the file's metadata cannot be read (missing). Errors: the tokenizer name's
// refusal; "opening {}" over the OS reason; "token binary index file too small: {}
// bytes"; the magic and version messages of decode_header; OS errors of size and map.
Result<std::optional<TokenBinIndex>> open_token_bin_index(const std::filesystem::path& qm_dir,
                                                          std::string_view tokenizer);

// True when the index may be used: no regular file of its tokenizer's merged directory
// has a later last-write time than the index file (equal times count as fresh); a
// missing or unlistable merged directory leaves it fresh; an index file whose metadata
// cannot be read, or whose name is not "token-index.<tokenizer>.bin", is stale.
bool token_bin_index_is_fresh(const TokenBinIndex& index);

// Entry i; absent when i >= entry_count or its 16 bytes do not lie within the file.
std::optional<TokenBinEntry> read_token_bin_entry(const TokenBinIndex& index, std::uint32_t i);

// The entry indices posted under any of `keys`, ascending and without duplicates. A key
// whose slot, bucket, record or indices would reach past the file contributes nothing.
// Indices are not checked against entry_count (read_token_bin_entry answers absent).
std::vector<std::uint32_t> lookup_source_keys(const TokenBinIndex& index,
                                              std::span<const SourceKey> keys);

// One in-place update of an entry's revoked byte (callers pass 0 or 1).
struct RevokedFlag {
  std::uint32_t index = 0;
  std::uint8_t flag = 0;
};

// Stores each flag, in order (a later update of one entry wins), through a writable map
// of the file, then flushes it. An empty list opens nothing. Updates at or beyond
// entry_count, or whose byte lies past the end of the file, are skipped. Errors:
// "opening {} for write" over the OS reason; OS errors of mapping and flushing.
Result<void> write_revoked_flags(const TokenBinIndex& index, std::span<const RevokedFlag> updates);

// The ForgetSet of the entries' revoked bytes: (entry_count + 7) / 8 bytes, bit i set
// when entry i's revoked byte is non-zero; an entry past the end of the file reads as
// not revoked.
ForgetSet token_bin_revoked_bitmap(const TokenBinIndex& index);

}  // namespace qm::token_bin_index
