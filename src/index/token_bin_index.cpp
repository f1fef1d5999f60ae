#include "index/token_bin_index.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

#include "json/plain_cursor.h"
#include "json/token_line.h"
#include "store/layout.h"
#include "store/open_context.h"
#include "store/records.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/huge_pages.h"
#include "util/le.h"
#include "util/line_reader.h"
#include "util/seeded_hash.h"

namespace qm::token_bin_index {
namespace {

constexpr std::string_view kPrefix = storage::kTokenIndexPrefix;
constexpr std::string_view kSuffix = storage::kTokenBinSuffix;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// {"sources":[],"token_count":0,"tokenizer":"","revoked":false} and its LF.
constexpr std::uint64_t kShortestEntryLine = 62;
// A posted source: a quote, 64 digits, a quote and what follows it.
constexpr std::uint64_t kShortestPostedSource = 67;

using le::in_bounds;

std::uint16_t load_u16le(const std::byte* p) { return le::load_u16le(p); }
std::uint32_t load_u32le(const std::byte* p) { return le::load_u32le(p); }

std::unexpected<OpError> too_small(std::uint64_t size) {
  return fail("token binary index file too small: " + std::to_string(size) + " bytes");
}

std::unexpected<OpError> limit_exceeded(const std::string& what) {
  return fail("token binary index limit exceeded: " + what);
}

// The distinct source keys of a build, each given a dense id in order of first use. Open
// addressing over one flat array holding the keys themselves, so that a probe reads one
// place; a million postings look up a few thousand keys, which would take a cache miss
// each through a node-based map, or through an array of ids beside the keys.
class KeyIds {
 public:
  KeyIds() : slots_(1024), mask_(1023), seed_(process_seed()) {}

  // Sources come from the caller, so their keys are mixed by the seeded policy.
  std::size_t hash(const SourceKey& key) const {
    return static_cast<std::size_t>(hash_key32(key, seed_));
  }

  // Starts loading the slot where a probe for the key begins.
  void prefetch(std::size_t key_hash) const {
    const Slot* slot = &slots_[key_hash & mask_];
    __builtin_prefetch(slot);
    __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);  // a slot may span two lines
  }

  std::uint32_t id_of(const SourceKey& key, std::size_t key_hash) {
    std::size_t at = key_hash & mask_;
    for (;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.id_plus_one == 0) break;
      if (same(slot.key, key)) return slot.id_plus_one - 1;
    }
    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    slots_[at] = Slot{key, id + 1};
    if (keys_.size() * 2 > slots_.size()) grow();
    return id;
  }

  const std::vector<SourceKey>& keys() const { return keys_; }

 private:
  struct Slot {
    SourceKey key{};
    std::uint32_t id_plus_one = 0;  // 0 for an empty slot
  };
  static bool same(const SourceKey& a, const SourceKey& b) {
    // Four word compares, inline: this runs once per posting.
    std::uint64_t x[4], y[4];
    std::memcpy(x, a.data(), sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (std::uint32_t id = 0; id < keys_.size(); ++id) {
      std::size_t at = hash(keys_[id]) & mask_;
      while (slots_[at].id_plus_one != 0) at = (at + 1) & mask_;
      slots_[at] = Slot{keys_[id], id + 1};
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_;
  std::vector<SourceKey> keys_;  // by id
  std::uint64_t seed_;
};

// The postings of a build as they are read: each source's slot is prefetched when it is
// parsed and probed only kDepth sources later, by when it is in the cache, so that the
// parsing never waits on the table. Pairs come out in the order they went in.
class Poster {
 public:
  void post(const SourceKey& key, std::uint32_t index) {
    const std::size_t h = ids_.hash(key);
    ids_.prefetch(h);
    Item& item = queue_[next_ % kDepth];
    if (next_ >= kDepth) pairs_.emplace_back(ids_.id_of(item.key, item.hash), item.index);
    item = Item{key, h, index};
    ++next_;
  }
  // Probes what is still queued; afterwards pairs() holds every (key id, entry index).
  void drain() {
    for (std::size_t i = next_ > kDepth ? next_ - kDepth : 0; i < next_; ++i) {
      const Item& item = queue_[i % kDepth];
      pairs_.emplace_back(ids_.id_of(item.key, item.hash), item.index);
    }
    next_ = 0;
  }
  const KeyIds& ids() const { return ids_; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs() { return pairs_; }

 private:
  static constexpr std::size_t kDepth = 16;
  struct Item {
    SourceKey key;
    std::size_t hash;
    std::uint32_t index;
  };
  KeyIds ids_;
  std::array<Item, kDepth> queue_{};
  std::size_t next_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

// The postings records, sorted by key, from (key id, entry index) pairs appended in
// entry order: a counting sort by id keeps each key's indices ascending.
std::vector<Postings> sorted_postings(
    const KeyIds& ids, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  const std::vector<SourceKey>& keys = ids.keys();
  std::vector<Postings> postings(keys.size());
  std::vector<std::uint32_t> counts(keys.size(), 0);
  for (const auto& pair : pairs) ++counts[pair.first];
  for (std::size_t id = 0; id < keys.size(); ++id) {
    postings[id].key = keys[id];
    postings[id].entry_indices.reserve(counts[id]);
  }
  for (const auto& [id, index] : pairs) postings[id].entry_indices.push_back(index);
  // std::array compares its bytes as unsigned, the order of the records.
  std::sort(postings.begin(), postings.end(),
            [](const Postings& a, const Postings& b) { return a.key < b.key; });
  return postings;
}

// Writes the finished file through a temporary beside it, renamed into place, so that a
// build failing part-way leaves the old index as it was rather than a shorter file that
// would still look fresh. Failing to create the file, or to put it in place, names the
// path; a failing write is the system's reason alone.
Result<void> write_index_file(const std::filesystem::path& path, std::string_view bytes) {
  bool created = false;
  bool written = false;
  Result<void> replaced = fs::replace_file_with(
      path,
      [&](fs::BufferedWriter& out) -> Result<void> {
        created = true;
        if (Result<void> ok = out.write(bytes); !ok) return ok;
        if (Result<void> ok = out.flush(); !ok) return ok;
        written = true;
        return {};
      },
      storage::rewrite_temp_path(path));
  if (!replaced && (!created || written)) {
    return std::unexpected(context(std::move(replaced.error()), "creating " + path.string()));
  }
  return replaced;
}

}  // namespace

std::optional<SourceKey> source_key(std::string_view text) {
  return decode_hex_key<HexCase::kEither>(text);
}

Result<std::string> encode_token_bin_index(std::span<const EntryLocation> entries,
                                           std::span<const Postings> postings) {
  if (entries.size() > kU32Max) {
    return limit_exceeded(std::to_string(entries.size()) + " entries, at most 4294967295");
  }
  if (postings.size() > kU32Max) {
    return limit_exceeded(std::to_string(postings.size()) + " source keys, at most 4294967295");
  }
  for (const EntryLocation& entry : entries) {
    if (entry.file_number > kMaxFileNumber) {
      return limit_exceeded("numbered file " + std::to_string(entry.file_number) +
                            " holds an entry, but file numbers stop at 65535");
    }
    if (entry.line_offset > kU32Max || entry.line_length > kU32Max) {
      return limit_exceeded("a line of numbered file " + std::to_string(entry.file_number) +
                            " lies beyond 4294967295 bytes");
    }
  }
  std::uint64_t postings_size = 0;
  for (const Postings& record : postings) {
    if (record.entry_indices.size() > kMaxPostingsPerKey) {
      return limit_exceeded("a source key has " + std::to_string(record.entry_indices.size()) +
                            " postings, at most 65535");
    }
    postings_size += kPostingsRecordHeaderSize + kEntryIndexSize * record.entry_indices.size();
  }
  const std::uint64_t postings_offset = kHeaderSize + kEntrySize * entries.size();
  const std::uint64_t fanout_offset = postings_offset + postings_size;
  if (fanout_offset + kFanoutSize > kMaxFileSize) {
    return limit_exceeded("the file would take " + std::to_string(fanout_offset + kFanoutSize) +
                          " bytes, at most 4294967295");
  }

  // Every byte is stored at its place in a zero-filled buffer, so reserved fields need
  // no code and the offsets are the ones of the table above.
  std::string out(static_cast<std::size_t>(fanout_offset + kFanoutSize), '\0');
  char* file = out.data();
  std::memcpy(file + kMagicAt, kMagic.data(), kMagic.size());
  le::store_u32le(file + kVersionAt, kVersion);
  le::store_u32le(file + kEntryCountAt, static_cast<std::uint32_t>(entries.size()));
  le::store_u32le(file + kKeyCountAt, static_cast<std::uint32_t>(postings.size()));
  le::store_u32le(file + kEntriesOffsetAt, static_cast<std::uint32_t>(kHeaderSize));
  le::store_u32le(file + kPostingsOffsetAt, static_cast<std::uint32_t>(postings_offset));
  le::store_u32le(file + kFanoutOffsetAt, static_cast<std::uint32_t>(fanout_offset));

  char* record = file + kHeaderSize;
  for (const EntryLocation& entry : entries) {
    le::store_u16le(record + kEntryFileNumberAt, static_cast<std::uint16_t>(entry.file_number));
    le::store_u32le(record + kEntryLineOffsetAt, static_cast<std::uint32_t>(entry.line_offset));
    le::store_u32le(record + kEntryLineLengthAt, static_cast<std::uint32_t>(entry.line_length));
    record[kEntryRevokedAt] = entry.revoked ? 1 : 0;
    record += kEntrySize;
  }

  // Records are sorted by key, so the first record of each leading byte starts its
  // bucket; a bucket runs to the next non-zero slot, the last one to the fan-out.
  char* fanout = file + fanout_offset;
  for (std::size_t r = 0; r < postings.size(); ++r) {
    const Postings& posting = postings[r];
    if (r == 0 || postings[r - 1].key[0] != posting.key[0]) {
      le::store_u64le(fanout + kFanoutSlotSize * posting.key[0],
                      static_cast<std::uint64_t>(record - file));
    }
    std::memcpy(record, posting.key.data(), kKeySize);
    le::store_u16le(record + kPostingCountAt,
                    static_cast<std::uint16_t>(posting.entry_indices.size()));
    record += kPostingsRecordHeaderSize;
    for (std::uint32_t index : posting.entry_indices) {
      le::store_u32le(record, index);
      record += kEntryIndexSize;
    }
  }
  assert(record == fanout);
  return out;
}

Result<Header> decode_header(std::span<const std::byte> file) {
  if (file.size() < kHeaderSize) return too_small(file.size());
  if (std::memcmp(file.data() + kMagicAt, kMagic.data(), kMagic.size()) != 0) {
    return fail("token binary index magic mismatch");
  }
  Header header;
  header.version = load_u32le(file.data() + kVersionAt);
  if (header.version != kVersion) {
    return fail("unsupported token binary index version: " + std::to_string(header.version));
  }
  header.entry_count = load_u32le(file.data() + kEntryCountAt);
  header.key_count = load_u32le(file.data() + kKeyCountAt);
  header.entries_offset = load_u32le(file.data() + kEntriesOffsetAt);
  header.postings_offset = load_u32le(file.data() + kPostingsOffsetAt);
  header.fanout_offset = load_u32le(file.data() + kFanoutOffsetAt);
  return header;
}

struct BinaryIndexBuilder::State {
  std::vector<EntryLocation> locations;
  Poster poster;
  std::uint64_t entry_count = 0;  // the entries parsed, which are the entries located
};

BinaryIndexBuilder::BinaryIndexBuilder() : state_(std::make_unique<State>()) {}
BinaryIndexBuilder::BinaryIndexBuilder(BinaryIndexBuilder&&) noexcept = default;
BinaryIndexBuilder& BinaryIndexBuilder::operator=(BinaryIndexBuilder&&) noexcept = default;
BinaryIndexBuilder::~BinaryIndexBuilder() = default;

void BinaryIndexBuilder::add_hex_entry(std::uint64_t number, std::uint64_t offset,
                                       std::size_t length,
                                       const token_line::HexSourcesEntry& entry) {
  State& s = *state_;
  // Indices past the u32 range are refused by the encoder; until then they only need to
  // stay distinct.
  const auto index = static_cast<std::uint32_t>(s.entry_count);
  for (std::size_t k = 0; k < entry.key_count; ++k) s.poster.post(entry.keys[k], index);
  ++s.entry_count;
  s.locations.push_back(EntryLocation{number, offset, length, entry.revoked});
}

void BinaryIndexBuilder::add_line(std::uint64_t number, std::uint64_t offset,
                                  std::string_view line) {
  State& s = *state_;
  token_line::HexSourcesEntry hex;
  if (token_line::scan_hex_sources_entry(line, hex)) {
    add_hex_entry(number, offset, line.size(), hex);
    return;
  }
  const auto index = static_cast<std::uint32_t>(s.entry_count);
  auto post = [&](std::string_view source) {
    if (std::optional<SourceKey> key = source_key(source)) s.poster.post(*key, index);
  };
  bool revoked;
  if (std::optional<token_line::PlainEntry> plain = token_line::scan_plain_entry(line)) {
    revoked = plain->revoked;
    json::for_each_text(plain->sources, post);
  } else if (std::optional<TokenIndexEntry> entry = read_token_index_entry(line)) {
    revoked = entry->revoked;
    for (const std::string& source : entry->sources) post(source);
  } else {
    return;
  }
  ++s.entry_count;
  s.locations.push_back(EntryLocation{number, offset, line.size(), revoked});
}

void BinaryIndexBuilder::reserve(std::uint64_t entries, std::uint64_t postings) {
  // A hint, so that files of many gigabytes do not ask for all of it at once.
  constexpr std::uint64_t kMost = std::uint64_t{1} << 24;
  state_->locations.reserve(std::min(entries, kMost));
  state_->poster.pairs().reserve(std::min(postings, kMost));
  advise_huge_pages(state_->locations);
  advise_huge_pages(state_->poster.pairs());
}

Result<BuildCounts> BinaryIndexBuilder::finish(const std::filesystem::path& qm_dir,
                                               std::string_view tokenizer) {
  const std::unique_ptr<State> spent = std::move(state_);
  State& s = *spent;
  s.poster.drain();
  if (s.entry_count != s.locations.size()) {
    return fail("entries and jsonl_offsets must have the same length (" +
                std::to_string(s.entry_count) + " vs " + std::to_string(s.locations.size()) + ")");
  }

  std::vector<Postings> postings = sorted_postings(s.poster.ids(), s.poster.pairs());
  s.poster = {};

  Result<std::string> bytes = encode_token_bin_index(s.locations, postings);
  if (!bytes) return std::unexpected(bytes.error());
  const BuildCounts counts{s.locations.size(), postings.size()};
  s.locations = {};
  postings = {};

  const std::filesystem::path path = storage::token_bin_path(qm_dir, tokenizer);
  if (Result<void> written = write_index_file(path, *bytes); !written) {
    return std::unexpected(written.error());
  }

  Result<std::optional<TokenBinIndex>> reopened = open_token_bin_index(qm_dir, tokenizer);
  if (!reopened) return std::unexpected(reopened.error());
  if (!*reopened) return fail("failed to re-open token binary index for verification");
  if ((*reopened)->entry_count() != counts.entries) {
    return fail("verification failed: expected " + std::to_string(counts.entries) +
                " entries, stored " + std::to_string((*reopened)->entry_count()));
  }
  return counts;
}

Result<BuildCounts> token_index_build_binary_index(const std::filesystem::path& qm_dir,
                                                   std::string_view tokenizer) {
  if (Result<void> ok = token_index::check_tokenizer_name(tokenizer); !ok) {
    return std::unexpected(ok.error());
  }
  if (!fs::is_dir(storage::token_merged_dir(qm_dir, tokenizer))) {
    return fail("no merged token-index directory for tokenizer '" + std::string(tokenizer) + "'");
  }
  auto files = token_index::list_merged_token_files(qm_dir, tokenizer);
  if (!files) return std::unexpected(files.error());

  BinaryIndexBuilder builder;
  // Room for as many entries as the files could hold lines of the shortest entry, so
  // the lists are never copied as they grow; only the pages used are ever touched.
  std::uint64_t bytes = 0;
  for (const auto& file : *files) {
    if (Result<std::uint64_t> size = fs::file_size(file.second)) bytes += *size;
  }
  builder.reserve(bytes / kShortestEntryLine, bytes / kShortestPostedSource);
  std::string buffer;  // the piece of a numbered file being read
  for (const auto& [number, path] : *files) {
    Result<bool> read = for_each_raw_line_read(
        path, buffer, [&, number = number](std::string_view line, std::uint64_t offset) {
          builder.add_line(number, offset, line);
        });
    if (!read) return std::unexpected(read.error());
  }
  buffer = {};
  return builder.finish(qm_dir, tokenizer);
}

Result<std::optional<TokenBinIndex>> open_token_bin_index(const std::filesystem::path& qm_dir,
                                                          std::string_view tokenizer) {
  if (Result<void> ok = token_index::check_tokenizer_name(tokenizer); !ok) {
    return std::unexpected(ok.error());
  }
  std::filesystem::path path = storage::token_bin_path(qm_dir, tokenizer);
  // Lookups read one key's postings and entries, so the map gets no sequential advice.
  // Whatever keeps the metadata from being read, the index counts as not there.
  Result<std::optional<MappedFile>> mapped =
      open_mmap_random(path, kHeaderSize, storage::open_context,
                       [](std::uint64_t size) { return too_small(size).error(); });
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (!*mapped) return std::optional<TokenBinIndex>();
  MappedFile map = std::move(**mapped);
  Result<Header> header = decode_header(map.bytes());
  if (!header) return std::unexpected(header.error());
  return std::optional<TokenBinIndex>(std::in_place, std::move(path), std::move(map), *header);
}

bool token_bin_index_is_fresh(const TokenBinIndex& index) {
  Result<std::int64_t> written = fs::mtime(index.path());
  if (!written) return false;
  // The name is one this unit built from a tokenizer given as text, so its bytes are
  // that text.
  const std::string name = index.path().filename().string();
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string tokenizer =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  Result<std::vector<fs::DirEntry>> listing =
      fs::list_dir(index.path().parent_path() / storage::token_merged_dir_name(tokenizer));
  // Without a merged directory nothing can be newer than the index.
  if (!listing) return true;
  for (const fs::DirEntry& item : *listing) {
    if (!fs::is_regular(item.path)) continue;
    Result<std::int64_t> changed = fs::mtime(item.path);
    if (!changed) continue;  // vanished since the listing: nothing newer there
    if (*changed > *written) return false;
  }
  return true;
}

std::optional<TokenBinEntry> read_token_bin_entry(const TokenBinIndex& index, std::uint32_t i) {
  if (i >= index.entry_count()) return std::nullopt;
  const std::span<const std::byte> file = index.bytes();
  const std::uint64_t at = index.entries_offset() + std::uint64_t{kEntrySize} * i;
  if (!in_bounds(file.size(), at, kEntrySize)) return std::nullopt;
  const std::byte* p = file.data() + at;
  return TokenBinEntry{load_u32le(p + kEntryLineOffsetAt), load_u32le(p + kEntryLineLengthAt),
                       load_u16le(p + kEntryFileNumberAt), p[kEntryRevokedAt] != std::byte{0}};
}

std::vector<std::uint32_t> lookup_source_keys(const TokenBinIndex& index,
                                              std::span<const SourceKey> keys) {
  const std::span<const std::byte> file = index.bytes();
  const std::byte* data = file.data();
  const std::uint64_t size = file.size();
  const std::uint64_t fanout = index.fanout_offset();
  // The lower 32 bits of slot b, or nullopt when the slot reaches past the file.
  auto slot = [&](unsigned b) -> std::optional<std::uint32_t> {
    const std::uint64_t at = fanout + kFanoutSlotSize * b;
    if (!in_bounds(size, at, kFanoutSlotSize)) return std::nullopt;
    return load_u32le(data + at);
  };

  std::vector<std::uint32_t> found;
  for (const SourceKey& key : keys) {
    const std::optional<std::uint32_t> start = slot(key[0]);
    if (!start || *start == 0) continue;
    const std::uint64_t a = *start;
    std::uint64_t b = 0;
    bool ended = false;  // a slot past the end of the file: the key finds nothing
    bool next_found = false;
    for (unsigned next = key[0] + 1u; next < kFanoutSlots; ++next) {
      const std::optional<std::uint32_t> s = slot(next);
      if (!s) {
        ended = true;
        break;
      }
      if (*s != 0) {
        b = *s;
        next_found = true;
        break;
      }
    }
    if (ended) continue;
    if (next_found) {
      if (b <= a) continue;
    } else {
      if (fanout <= a) continue;
      b = fanout;
    }
    // Each step moves p on by at least one record header, so the scan ends.
    std::uint64_t p = a;
    while (p + kPostingsRecordHeaderSize <= b) {
      if (!in_bounds(size, p, kPostingsRecordHeaderSize)) break;
      const int order = std::memcmp(data + p, key.data(), kKeySize);
      const std::uint64_t n = load_u16le(data + p + kPostingCountAt);
      if (order < 0) {
        p += kPostingsRecordHeaderSize + kEntryIndexSize * n;
        continue;
      }
      if (order == 0) {
        const std::uint64_t first = p + kPostingsRecordHeaderSize;
        if (in_bounds(size, first, kEntryIndexSize * n)) {
          for (std::uint64_t k = 0; k < n; ++k) {
            found.push_back(load_u32le(data + first + kEntryIndexSize * k));
          }
        }
      }
      break;  // found, or passed the place where the key would stand
    }
  }
  // Each record's indices are ascending as written, so one key needs no sort; several
  // keys, or a damaged file, do. An entry naming a key twice is posted twice.
  if (!std::is_sorted(found.begin(), found.end())) std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Result<void> write_revoked_flags(const TokenBinIndex& index, std::span<const RevokedFlag> updates) {
  if (updates.empty()) return {};
  // Read and write, neither created nor truncated: only existing bytes change.
  Result<fs::File> file =
      storage::open_for_write_context(fs::open_existing(index.path(), O_RDWR), index.path());
  if (!file) return std::unexpected(file.error());
  Result<std::uint64_t> measured = file->size();
  if (!measured) return std::unexpected(std::move(measured.error()));
  const std::uint64_t size = *measured;
  // An empty file has no byte to change, and a map of zero bytes cannot be made.
  if (size == 0) return {};
  Result<WritableMap> map = map_writable(file->fd(), size);
  if (!map) return std::unexpected(map.error());
  std::span<std::byte> bytes = map->bytes();
  for (const RevokedFlag& update : updates) {
    if (update.index >= index.entry_count()) continue;
    const std::uint64_t at =
        index.entries_offset() + std::uint64_t{kEntrySize} * update.index + kEntryRevokedAt;
    if (at >= size) continue;
    bytes[at] = std::byte{update.flag};
  }
  return map->flush();
}

ForgetSet token_bin_revoked_bitmap(const TokenBinIndex& index) {
  const std::uint64_t count = index.entry_count();
  ForgetSet bits((count + 7) / 8, 0);
  const std::span<const std::byte> file = index.bytes();
  // Entries past the end of the file read as not revoked, so the walk stops there.
  std::uint64_t at = std::uint64_t{index.entries_offset()} + kEntryRevokedAt;
  for (std::uint64_t i = 0; i < count && at < file.size(); ++i, at += kEntrySize) {
    if (file[at] != std::byte{0}) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bits;
}

}  // namespace qm::token_bin_index
