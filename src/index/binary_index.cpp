#include "index/binary_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "store/layout.h"
#include "store/open_context.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/le.h"
#include "util/utf8.h"

namespace qm::binary_index {

namespace {

// Records are streamed to the file in chunks of about this many bytes.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

// The sorted entries with the references that fit, and where everything lands.
struct Layout {
  std::vector<IndexEntry> entries;
  std::vector<std::uint16_t> payload_sizes;  // one per entry
  std::array<std::uint64_t, kFanoutSlots> slots{};
  std::uint64_t fanout_pos = kHeaderSize;  // T
};

// Keeps, in order, the references that fit their fields and the payload; returns the
// payload's size. A tokenizer name over 255 bytes cannot be described by its length
// byte, and a reference past 65,535 payload bytes by the record's length field: both are
// left out rather than failing the whole index (no reader of this system uses token
// line references, and shard references come first).
std::uint16_t fit_refs(std::vector<IndexRef>& refs) {
  std::size_t payload = 0;
  std::erase_if(refs, [&payload](const IndexRef& ref) {
    if (const auto* token = std::get_if<TokenLineRef>(&ref)) {
      if (token->tokenizer.size() > kMaxTokenizerName) return true;
    }
    const std::size_t size = encoded_ref_size(ref);
    if (payload + size > kMaxPayload) return true;
    payload += size;
    return false;
  });
  return static_cast<std::uint16_t>(payload);
}

Result<Layout> plan_layout(std::vector<IndexEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  Layout layout;
  layout.payload_sizes.reserve(entries.size());
  std::uint64_t pos = kHeaderSize;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t first = entries[i].key[0];
    if (i == 0 || first != entries[i - 1].key[0]) layout.slots[first] = pos;
    const std::uint16_t payload = fit_refs(entries[i].refs);
    layout.payload_sizes.push_back(payload);
    pos += kRecordHeadSize + payload;
  }
  // Every position must fit in 32 bits, the file's last byte's included. Records are at
  // least 34 bytes, so this also keeps the record count within its u32.
  if (pos + kFanoutSize > kMaxPosition) {
    return fail("binary index would reach 4 GiB (" + std::to_string(pos + kFanoutSize) +
                " bytes); not written");
  }
  layout.fanout_pos = pos;
  layout.entries = std::move(entries);
  return layout;
}

void encode_header(std::string& out, std::uint32_t record_count, std::uint64_t fanout_pos) {
  out.append(kMagic);
  le::append_u32le(out, record_count);
  le::append_u32le(out, 0);
  le::append_u64le(out, fanout_pos);
}

void encode_record(std::string& out, const IndexEntry& entry, std::uint16_t payload) {
  out.append(reinterpret_cast<const char*>(entry.key.data()), kKeySize);
  le::append_u16le(out, payload);
  for (const IndexRef& ref : entry.refs) {
    if (const auto* shard = std::get_if<ShardRef>(&ref)) {
      out.push_back(static_cast<char>(kShardTag));
      out.push_back(static_cast<char>(shard->shard));
    } else {
      const auto& token = std::get<TokenLineRef>(ref);
      out.push_back(static_cast<char>(kTokenLineTag));
      out.push_back(static_cast<char>(token.tokenizer.size()));
      out.append(token.tokenizer);
      le::append_u16le(out, token.file_number);
      le::append_u32le(out, token.line_offset);
      le::append_u32le(out, token.line_length);
    }
  }
}

void encode_fanout(std::string& out, const std::array<std::uint64_t, kFanoutSlots>& slots) {
  for (const std::uint64_t slot : slots) le::append_u64le(out, slot);
}

// The first eight bytes of a key as a number that orders like the bytes.
std::uint64_t key_head(const std::uint8_t* key) { return std::byteswap(le::load_u64le(key)); }

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

std::optional<Key> parse_source_key(std::string_view text) {
  return decode_hex_key<HexCase::kEither>(text);
}

std::size_t encoded_ref_size(const IndexRef& ref) {
  if (const auto* token = std::get_if<TokenLineRef>(&ref)) {
    return kTokenLineRefFixedSize + token->tokenizer.size();
  }
  return kShardRefSize;
}

Result<std::string> encode_binary_index(std::vector<IndexEntry> entries) {
  auto layout = plan_layout(std::move(entries));
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::string out;
  out.reserve(layout->fanout_pos + kFanoutSize);
  encode_header(out, static_cast<std::uint32_t>(layout->entries.size()), layout->fanout_pos);
  for (std::size_t i = 0; i < layout->entries.size(); ++i) {
    encode_record(out, layout->entries[i], layout->payload_sizes[i]);
  }
  encode_fanout(out, layout->slots);
  return out;
}

std::vector<IndexRef> decode_payload(std::span<const std::uint8_t> payload) {
  const std::size_t size = payload.size();
  const std::uint8_t* base = payload.data();
  // The whole references, as the offsets where they start: every bound is checked in
  // this walk, so the decoding below only reads.
  auto walk = [&](auto&& visit) {
    std::size_t p = 0;
    while (p < size) {
      const std::uint8_t tag = base[p];
      if (p + 2 > size) return;
      std::size_t length;
      if (tag == kShardTag) {
        length = kShardRefSize;
      } else if (tag == kTokenLineTag) {
        length = kTokenLineRefFixedSize + base[p + 1];
        if (p + length > size) return;
      } else {
        return;
      }
      visit(p);
      p += length;
    }
  };
  std::size_t count = 0;
  walk([&](std::size_t) { ++count; });
  std::vector<IndexRef> refs;
  refs.reserve(count);
  // A record's token line references nearly always share one tokenizer: its name is
  // decoded once and copied while the bytes stay the same.
  std::string_view last_raw;
  const std::string* last_name = nullptr;
  walk([&](std::size_t p) {
    if (base[p] == kShardTag) {
      refs.emplace_back(std::in_place_type<ShardRef>, base[p + 1]);
      return;
    }
    const std::size_t name_len = base[p + 1];
    const std::string_view raw(reinterpret_cast<const char*>(base + p + 2), name_len);
    const std::uint8_t* fields = base + p + 2 + name_len;
    std::string name = last_name != nullptr && raw == last_raw
                           ? *last_name
                           : utf8::replace_invalid(raw.data(), raw.data() + raw.size());
    auto& ref = std::get<TokenLineRef>(
        refs.emplace_back(std::in_place_type<TokenLineRef>, std::move(name), le::load_u16le(fields),
                          le::load_u32le(fields + 2), le::load_u32le(fields + 6)));
    last_raw = raw;
    last_name = &ref.tokenizer;  // stays put: the vector never grows past `count`
  });
  return refs;
}

Result<std::uint64_t> write_binary_index(const std::filesystem::path& qm_dir,
                                         std::vector<IndexEntry> entries) {
  // Everything is laid out before the file is touched, so a limit refuses the index
  // while the old file is still whole.
  auto layout = plan_layout(std::move(entries));
  if (!layout) return std::unexpected(std::move(layout.error()));
  const auto count = static_cast<std::uint32_t>(layout->entries.size());

  const auto path = storage::index_bin_path(qm_dir);
  auto file = storage::create_context(fs::open_truncate(path), path);
  if (!file) return std::unexpected(std::move(file.error()));

  // The fan-out position stays 0 until everything before it is written, so a reader
  // meeting a half-written file takes it for no index at all.
  std::string chunk;
  chunk.reserve(kWriteChunk + kRecordHeadSize + kMaxPayload);
  encode_header(chunk, count, 0);
  for (std::size_t i = 0; i < layout->entries.size(); ++i) {
    encode_record(chunk, layout->entries[i], layout->payload_sizes[i]);
    if (chunk.size() >= kWriteChunk) {
      if (auto written = file->write_all(chunk); !written) {
        return std::unexpected(std::move(written.error()));
      }
      chunk.clear();
    }
  }
  encode_fanout(chunk, layout->slots);
  if (auto written = file->write_all(chunk); !written) {
    return std::unexpected(std::move(written.error()));
  }

  {
    auto patch = fs::open_existing(path, O_WRONLY);
    if (!patch) return std::unexpected(std::move(patch.error()));
    char field[8];
    le::store_u64le(field, layout->fanout_pos);
    if (auto patched = patch->pwrite_all(std::string_view(field, sizeof field), kFanoutOffsetField);
        !patched) {
      return std::unexpected(std::move(patched.error()));
    }
    if (auto closed = patch->close(); !closed) return std::unexpected(std::move(closed.error()));
  }

  auto reopened = open_binary_index(qm_dir);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  if (!*reopened) return fail("failed to re-open binary index for verification");
  const std::uint32_t stored = le::load_u32le((*reopened)->bytes().data() + kRecordCountOffset);
  if (stored != count) {
    return fail("verification failed: expected " + std::to_string(count) + " entries, stored " +
                std::to_string(stored));
  }
  if (auto closed = file->close(); !closed) return std::unexpected(std::move(closed.error()));
  return std::uint64_t{count};
}

Result<void> append_jsonl_line_offsets(const std::filesystem::path& qm_dir,
                                       const std::filesystem::path& data_file) {
  auto mapped = open_mmap(data_file);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (!*mapped) return {};
  const std::string_view data = (*mapped)->text();
  // A line start at 4 GiB or beyond has no u32 to hold it; refusing keeps the trailer's
  // count and starts true to the file instead of storing wrapped positions.
  if (data.size() > kMaxPosition) {
    return fail("cannot record the line starts of " + data_file.string() +
                ": data files of 4 GiB or more do not fit index.bin");
  }

  std::string trailer;
  le::append_u32le(trailer, 0);  // N, filled in below
  std::uint32_t count = 0;
  const char* begin = data.data();
  const char* end = begin + data.size();
  // 0 first; then one past every LF that is not the file's last byte.
  le::append_u32le(trailer, 0);
  ++count;
  for (const char* p = begin; p < end;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl || nl + 1 == end) break;
    le::append_u32le(trailer, static_cast<std::uint32_t>(nl + 1 - begin));
    ++count;
    p = nl + 1;
  }
  le::store_u32le(trailer.data(), count);

  const auto path = storage::index_bin_path(qm_dir);
  auto file = storage::open_for_append_context(fs::open_existing(path, O_WRONLY | O_APPEND), path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write_all(trailer); !written) return written;
  return file->close();
}

Result<std::optional<BinaryIndex>> open_binary_index(const std::filesystem::path& qm_dir) {
  // Lookups jump to a bucket and read a few records there, so the map gets no
  // sequential advice.
  Result<std::optional<MappedFile>> mapped = open_mmap_random(
      storage::index_bin_path(qm_dir), kMinFileSize, storage::open_context,
      [](std::uint64_t size) {
        return OpError("binary index file too small: " + std::to_string(size) + " bytes");
      });
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (!*mapped) return std::optional<BinaryIndex>();
  MappedFile map = std::move(**mapped);
  const std::uint64_t size = map.size();

  const std::string_view magic = map.text().substr(0, kMagicSize);
  if (magic == kOldMagic) {
    return fail(
        "binary index format QMIDXF01 is no longer supported; run `qm index build` to rebuild");
  }
  if (magic != kMagic) return fail("binary index magic mismatch");

  const std::uint64_t fanout_pos = low32(le::load_u64le(map.text().data() + kFanoutOffsetField));
  // Still the writer's placeholder: the build never finished.
  if (fanout_pos == 0) return std::optional<BinaryIndex>();
  std::uint32_t line_count = 0;
  std::uint32_t line_offsets_pos = 0;
  // The trailer's count is read only when it lies wholly inside the file; a start
  // position that a u32 cannot hold (a file over 4 GiB) means no trailer either.
  const std::uint64_t starts = fanout_pos + kFanoutSize + kTrailerCountSize;
  if (starts < size && starts <= kMaxPosition) {
    line_count = le::load_u32le(map.text().data() + fanout_pos + kFanoutSize);
    line_offsets_pos = static_cast<std::uint32_t>(starts);
  }
  return std::optional<BinaryIndex>(std::in_place, std::move(map), line_count, line_offsets_pos);
}

std::vector<IndexRef> lookup_binary_index(const BinaryIndex& index, std::string_view key_text) {
  const auto key = parse_source_key(key_text);
  if (!key) return {};
  return lookup_binary_index(index, *key);
}

std::vector<IndexRef> lookup_binary_index(const BinaryIndex& index, const Key& key) {
  return lookup_in_bytes(index.bytes(), key);
}

std::vector<IndexRef> lookup_in_bytes(std::span<const std::uint8_t> bytes, const Key& key) {
  const std::uint8_t* base = bytes.data();
  const std::size_t size = bytes.size();
  // Only size and magic were checked at open: every position below comes from the file
  // and is tested against its size before anything at it is read.
  if (size < kMinFileSize) return {};
  const std::uint64_t fanout_pos = low32(le::load_u64le(base + kFanoutOffsetField));
  if (!le::in_bounds(size, fanout_pos, kFanoutSize)) return {};
  const std::uint8_t* fanout = base + fanout_pos;

  const std::uint8_t first = key[0];
  std::uint64_t pos = low32(le::load_u64le(fanout + 8 * first));
  if (pos == 0) return {};
  std::uint64_t bucket_end = fanout_pos;
  for (std::size_t b = first + 1; b < kFanoutSlots; ++b) {
    const std::uint32_t next = low32(le::load_u64le(fanout + 8 * b));
    if (next != 0) {
      bucket_end = next;
      break;
    }
  }
  if (bucket_end <= pos || bucket_end > size) return {};

  // The scan is a chain of dependent loads (a record's length leads to the next), so
  // each step stays short: the first eight key bytes, read as one big-endian number,
  // order nearly every record; the whole key is compared only when they tie.
  const std::uint64_t wanted_head = key_head(key.data());
  while (pos + kRecordHeadSize <= bucket_end) {
    const std::uint8_t* record = base + pos;
    const std::uint64_t head = key_head(record);
    const std::size_t payload = le::load_u16le(record + kKeySize);
    if (head < wanted_head) {
      pos += kRecordHeadSize + payload;
      continue;
    }
    if (head > wanted_head) return {};
    const int order = std::memcmp(record, key.data(), kKeySize);
    if (order > 0) return {};
    if (order == 0) {
      if (!le::in_bounds(size, pos + kRecordHeadSize, payload)) return {};
      return decode_payload({record + kRecordHeadSize, payload});
    }
    pos += kRecordHeadSize + payload;
  }
  return {};
}

}  // namespace qm::binary_index
