#include "show.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <bitset>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "authors.h"
#include "binary_index.h"
#include "storage.h"
#include "token_bin_index.h"
#include "token_index.h"
#include "util/fs.h"
#include "util/layer_scan.h"
#include "util/lines.h"
#include "util/numbered_dir.h"
#include "util/pool.h"

namespace qm::show {
namespace {

// Above this many needles the search of scan::LinePrefilter (one pass over the buffer per
// needle, then a test per line) costs more than the single pass of QuotedValueSet.
constexpr std::size_t kMaxSearchedNeedles = 3;

// Fills quotes[j] and backslashes[j] for `blocks` 64-byte blocks of `bytes` from
// `offset`: bit i set where byte offset + 64 j + i is a quote (a backslash). Bytes past
// the end count as neither and are not read.
void fill_marks_bytewise(std::string_view bytes, std::size_t offset, std::size_t blocks,
                         std::uint64_t* quotes, std::uint64_t* backslashes) {
  for (std::size_t j = 0; j < blocks; ++j, offset += 64) {
    std::uint64_t q = 0;
    std::uint64_t b = 0;
    const std::size_t count =
        offset < bytes.size() ? std::min<std::size_t>(64, bytes.size() - offset) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      q |= static_cast<std::uint64_t>(bytes[offset + i] == '"') << i;
      b |= static_cast<std::uint64_t>(bytes[offset + i] == '\\') << i;
    }
    quotes[j] = q;
    backslashes[j] = b;
  }
}

// The same, whole blocks 16 bytes at a time where the processor can; the last, partial
// block byte by byte.
void fill_marks(std::string_view bytes, std::size_t offset, std::size_t blocks,
                std::uint64_t* quotes, std::uint64_t* backslashes) {
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; j < blocks && offset + 64 <= bytes.size(); ++j, offset += 64) {
    const char* p = bytes.data() + offset;
    std::uint64_t q = 0;
    std::uint64_t b = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const auto qs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      const auto bs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
      q |= std::uint64_t{qs} << (16 * i);
      b |= std::uint64_t{bs} << (16 * i);
    }
    quotes[j] = q;
    backslashes[j] = b;
  }
#endif
  fill_marks_bytewise(bytes, offset, blocks - j, quotes + j, backslashes + j);
}

// The values a scan keeps lines for, found as quoted strings before any line is parsed.
// A line without a backslash holds every string's bytes verbatim between two quotes, and
// a value that needs escaping cannot stand there at all, so such a line can only hold a
// value as the value's bytes between two quotes; a line with a backslash may spell a
// value with escapes and is always a candidate. No line that holds one of the values is
// ever ruled out, and the lines kept are exactly those that a byte search for each
// quoted value would keep.
//
// The buffer is walked in 64-byte blocks whose quote and backslash masks are computed
// once, a chunk of blocks at a time. For each length that values have, a block's quotes
// are matched with the quotes one length further on (the masks of the blocks ahead,
// shifted); only where both stand are the bytes between them tested, first against a bit
// table on their first eight bytes (small enough to stay in the first-level cache), then
// in the set. Values of many different lengths, or very long ones, defeat this, and then
// every line is a candidate.
class QuotedValueSet {
 public:
  explicit QuotedValueSet(const std::vector<std::string>& values) {
    values_.reserve(values.size());
    for (const std::string& value : values) {
      // A value that needs escaping only ever stands in a line with a backslash.
      if (scan::quoted_needle(value)) values_.insert(value);
    }
    std::size_t bits = std::size_t{1} << 16;
    while (bits < values_.size() * 16 && bits < (std::size_t{1} << 22)) bits <<= 1;
    shift_ = 64 - std::countr_zero(bits);
    filter_.assign(bits / 64, 0);
    for (const std::string& value : values_) {
      if (value.size() > kMaxLength) every_line_ = true;
      if (std::ranges::find(lengths_, value.size()) == lengths_.end()) {
        lengths_.push_back(value.size());
      }
      const std::uint64_t slot = slot_of(value.data(), value.size());
      filter_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    if (lengths_.size() > kMaxLengths) every_line_ = true;
    std::ranges::sort(lengths_);
  }

  // Calls `keep(line)` for each candidate line of `bytes`, in order, lines split by the
  // JSON Lines rule.
  template <class Keep>
  void for_each_candidate(std::string_view bytes, Keep&& keep) const {
    if (every_line_) {
      for_each_jsonl_line(bytes, keep);
      return;
    }
    const std::size_t size = bytes.size();
    std::size_t from = 0;  // the start of the first line not yet decided
    std::uint64_t quotes[kChunkBlocks + kLookahead];
    std::uint64_t backslashes[kChunkBlocks + kLookahead];
    for (std::size_t chunk = 0; chunk < size; chunk += 64 * kChunkBlocks) {
      if (from >= chunk + 64 * kChunkBlocks) continue;  // inside one long line
      fill_marks(bytes, chunk, kChunkBlocks + kLookahead, quotes, backslashes);
      for (std::size_t j = 0; j < kChunkBlocks; ++j) {
        const std::size_t block = chunk + 64 * j;
        if (block >= size) return;
        if (from >= block + 64) continue;
        std::uint64_t hits = backslashes[j] | pairs(quotes, j);
        // Positions before `from` belong to lines already decided.
        if (from > block) hits &= ~std::uint64_t{0} << (from - block);
        while (hits != 0) {
          const int at = std::countr_zero(hits);
          hits &= hits - 1;
          const std::size_t hit = block + static_cast<std::size_t>(at);
          if (((backslashes[j] >> at) & 1) == 0 &&
              !opens_value(quotes, j, at, bytes.data() + hit)) {
            continue;
          }
          from = emit_line(bytes, from, hit, keep);
          if (from >= block + 64) break;
          hits &= ~std::uint64_t{0} << (from - block);
        }
      }
    }
  }

 private:
  static constexpr std::size_t kMaxLengths = 8;
  static constexpr std::size_t kChunkBlocks = 64;
  // Blocks of quotes known beyond a chunk, so that a closing quote up to this far ahead
  // can be matched: values up to kMaxLength bytes.
  static constexpr std::size_t kLookahead = 9;
  static constexpr std::size_t kMaxLength = 64 * (kLookahead - 1) - 2;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The quotes of block j (bits at positions i) whose partner one length further on, for
  // some value length, is a quote too.
  std::uint64_t pairs(const std::uint64_t* quotes, std::size_t j) const {
    std::uint64_t found = 0;
    for (std::size_t length : lengths_) found |= quotes[j] & closing(quotes, j, length);
    return found;
  }

  // Bit i set where the byte `length` + 1 after position i of block j is a quote.
  static std::uint64_t closing(const std::uint64_t* quotes, std::size_t j, std::size_t length) {
    const std::size_t ahead = (length + 1) / 64;
    const std::size_t shift = (length + 1) % 64;
    const std::uint64_t low = quotes[j + ahead] >> shift;
    return shift == 0 ? low : low | (quotes[j + ahead + 1] << (64 - shift));
  }

  // True when the quote at bit `at` of block j opens a value: some value of a length
  // whose closing quote stands there equals the bytes in between.
  bool opens_value(const std::uint64_t* quotes, std::size_t j, int at, const char* hit) const {
    for (std::size_t length : lengths_) {
      if (((closing(quotes, j, length) >> at) & 1) != 0 && holds(hit + 1, length)) return true;
    }
    return false;
  }

  // Hands over the line that holds byte `hit` (at or after `from`, a line start) and
  // returns the offset of the line after it.
  template <class Keep>
  static std::size_t emit_line(std::string_view bytes, std::size_t from, std::size_t hit,
                               Keep& keep) {
    const char* data = bytes.data();
    const void* feed_before = ::memrchr(data + from, '\n', hit - from);
    const std::size_t line =
        feed_before ? static_cast<std::size_t>(static_cast<const char*>(feed_before) - data) + 1
                    : from;
    const std::size_t line_end = std::min(bytes.find('\n', hit), bytes.size());
    std::size_t length = line_end - line;
    // The line holds the hit, so it is not empty even without its carriage return.
    if (data[line + length - 1] == '\r') --length;
    keep(bytes.substr(line, length));
    return line_end + 1;
  }

  // A slot of the bit table for a run of `length` bytes, from its first eight bytes and
  // its length.
  std::uint64_t slot_of(const char* p, std::size_t length) const {
    std::uint64_t word = 0;
    if (length >= 8) {
      std::memcpy(&word, p, 8);  // a fixed size, so one load rather than a call
    } else {
      for (std::size_t i = 0; i < length; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      }
    }
    word ^= static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ull;
    return (word * 0xD6E8FEB86659FD93ull) >> shift_;
  }

  bool holds(const char* p, std::size_t length) const {
    const std::uint64_t slot = slot_of(p, length);
    if ((filter_[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0) return false;
    return values_.contains(std::string_view(p, length));
  }

  std::unordered_set<std::string, Hash, std::equal_to<>> values_;
  std::vector<std::size_t> lengths_;   // the distinct lengths of the values, ascending
  std::vector<std::uint64_t> filter_;  // bit table over slot_of of every value
  int shift_ = 48;
  bool every_line_ = false;  // too many lengths, or too long, to match quotes pairwise
};

// Calls `keep(line)` for the lines of `bytes` that can hold one of `values` as a string,
// in line order (the JSON Lines split). A few values are searched for through the buffer
// one by one, more are matched in one pass; both rule out exactly the same lines.
template <class Keep>
void for_each_candidate_line(std::string_view bytes, const std::vector<std::string>& values,
                             const QuotedValueSet& set, Keep&& keep) {
  if (values.empty()) return;  // no line meets an empty set
  if (values.size() <= kMaxSearchedNeedles) {
    std::vector<std::string> needles;
    for (const std::string& value : values) {
      if (std::optional<std::string> needle = scan::quoted_needle(value)) {
        needles.push_back(std::move(*needle));
      }
    }
    if (needles.empty()) {
      // Every value needs escaping: only lines with a backslash can hold one.
      for_each_jsonl_line(bytes, [&](std::string_view line) {
        if (std::memchr(line.data(), '\\', line.size()) != nullptr) keep(line);
      });
      return;
    }
    scan::LinePrefilter prefilter(bytes, std::move(needles));
    prefilter.for_each_candidate(keep);
    return;
  }
  set.for_each_candidate(bytes, keep);
}

// True when some member of `list` is in `set`; an empty list or set never meets.
template <class Set>
bool meets(const std::vector<std::string>& list, const Set& set) {
  return std::ranges::any_of(list, [&](const std::string& s) { return set.contains(s); });
}

template <class T>
std::vector<T> join(std::vector<std::vector<T>>&& parts) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<T> joined;
  joined.reserve(total);
  for (auto& part : parts) {
    for (T& item : part) joined.push_back(std::move(item));
    std::vector<T>().swap(part);
  }
  return joined;
}

// The section_hash of every Section of the sections layer that `wanted` accepts, found
// among the lines that can hold one of `needle_values`.
template <class Wanted>
Result<std::vector<std::string>> scan_sections(const std::filesystem::path& qm_dir,
                                               const std::vector<std::string>& needle_values,
                                               Wanted&& wanted) {
  Result<std::vector<std::filesystem::path>> files =
      storage::layer_files(qm_dir, storage::kSectionsLayer);
  if (!files) return std::unexpected(files.error());
  const QuotedValueSet set(needle_values);
  auto parts = scan::scan_files<std::vector<std::string>>(*files, [&](std::string_view bytes) {
    std::vector<std::string> found;
    for_each_candidate_line(bytes, needle_values, set, [&](std::string_view line) {
      std::optional<Section> section = read_section(line);
      if (section && wanted(*section)) found.push_back(std::move(section->section_hash));
    });
    return found;
  });
  return join(std::move(parts));
}

// The DocumentRecords of one shard's bytes whose sources meet `hashes`, in line order.
template <class Set>
void keep_documents(std::string_view bytes, const std::vector<std::string>& values,
                    const QuotedValueSet& quoted, const Set& hashes,
                    std::vector<DocumentRecord>& out) {
  for_each_candidate_line(bytes, values, quoted, [&](std::string_view line) {
    std::optional<DocumentRecord> record = read_document_record(line);
    if (record && meets(record->sources, hashes)) out.push_back(std::move(*record));
  });
}

// The hashes of the Sections of one shard's bytes whose authors meet `ids`, in line order.
void keep_section_hashes(std::string_view bytes, const std::vector<std::string>& id_values,
                         const QuotedValueSet& quoted, const TextSet& ids,
                         std::vector<std::string>& out) {
  for_each_candidate_line(bytes, id_values, quoted, [&](std::string_view line) {
    std::optional<Section> section = read_section(line);
    if (section && meets(section->authors, ids)) out.push_back(std::move(section->section_hash));
  });
}

// Runs `fn(bytes, block)` on the pool for every file, as scan::scan_files does (a file
// that cannot be read gives an empty block), and hands each file's block to `sink` on the
// calling thread in the order of `files`, as soon as that file is done, while later files
// are still being scanned: the calling thread builds results meanwhile rather than
// waiting for the whole scan. The pool is driven from a helper thread, which waits for it
// in the calling thread's place. After the sink refuses a part no more parts are handed
// over.
template <class Fn>
bool scan_files_streamed(const std::vector<std::filesystem::path>& files, Fn&& fn,
                         const RecordSink& sink) {
  const std::size_t n = files.size();
  std::vector<DocumentBlock> parts(n);
  std::vector<char> ready(n, 0);  // guarded by `lock`
  std::mutex lock;
  std::condition_variable done;
  // Files are handed out in order from one counter, so that they finish roughly in the
  // order in which the calling thread takes them.
  std::atomic<std::size_t> next{0};
  std::thread runner([&] {
    parallel_for(std::min(n, pool_concurrency()), [&](std::size_t) {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
        std::optional<std::string_view> bytes = scan::read_into_thread_buffer(files[i]);
        DocumentBlock part;
        if (bytes) fn(*bytes, part);
        scan::trim_thread_buffer();
        {
          const std::lock_guard<std::mutex> guard(lock);
          parts[i] = std::move(part);
          ready[i] = 1;
        }
        done.notify_one();
      }
    });
  });
  bool taken = true;
  for (std::size_t i = 0; i < n && taken; ++i) {
    {
      std::unique_lock<std::mutex> guard(lock);
      done.wait(guard, [&] { return ready[i] != 0; });
    }
    taken = sink(parts[i]);
  }
  runner.join();
  return taken;
}

// A sink that gathers every part into one list.
RecordSink collect_into(std::vector<DocumentRecord>& out) {
  return [&out](const DocumentBlock& part) {
    out.reserve(out.size() + part.size());
    for (std::size_t i = 0; i < part.size(); ++i) out.push_back(part.record(i));
    return true;
  };
}

// Runs `fn(bytes)` on the pool for each shard that index.bin names in one layer, in the
// ascending order of `names`, and returns the results in that order. The first shard that
// cannot be opened or read, in that order, fails the whole scan; a missing shard reads as
// empty. Shards are read rather than mapped, so one truncated meanwhile by another process
// cannot fault the query, and each is filtered as it is read, so that a name whose records
// lie in every shard does not hold the whole layer at once.
template <class R, class Fn>
Result<std::vector<R>> scan_named_shards(const std::filesystem::path& qm_dir,
                                         std::string_view layer,
                                         const std::vector<std::string>& names, Fn&& fn) {
  const std::filesystem::path dir = storage::layer_dir(qm_dir, layer);
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(dir / name);
  return scan::scan_files_or_fail<R>(files, std::forward<Fn>(fn));
}

std::vector<std::string> sorted(const TextSet& set) {
  std::vector<std::string> list(set.begin(), set.end());
  std::ranges::sort(list);
  return list;
}

std::vector<std::string> author_ids(const std::vector<Author>& authors) {
  std::vector<std::string> ids;
  ids.reserve(authors.size());
  for (const Author& author : authors) ids.push_back(author.id);
  return ids;
}

// The index road of show_by_author: only the shards that index.bin names for the
// authors, then for the sections found there, are read.
Result<std::vector<DocumentRecord>> show_by_author_indexed(const std::filesystem::path& qm_dir,
                                                           const std::vector<Author>& authors) {
  const std::vector<std::string> id_values = author_ids(authors);
  const TextSet ids(id_values.begin(), id_values.end());

  Result<std::optional<binary_index::BinaryIndex>> index = binary_index::open_binary_index(qm_dir);
  if (!index) return std::unexpected(index.error());
  // The file was there when the road was chosen; only a file removed since then is absent.
  if (!*index) return fail("binary index not found");

  const std::vector<std::string> section_shards = sorted(collect_ref_shards(**index, ids));
  const QuotedValueSet quoted_ids(id_values);
  Result<std::vector<std::vector<std::string>>> found = scan_named_shards<std::vector<std::string>>(
      qm_dir, storage::kSectionsLayer, section_shards, [&](std::string_view bytes) {
        std::vector<std::string> kept;
        keep_section_hashes(bytes, id_values, quoted_ids, ids, kept);
        return kept;
      });
  if (!found) return std::unexpected(found.error());
  // Gathered in shard order, then line order, as one pass over the shards would.
  TextSet hashes;
  for (std::vector<std::string>& part : *found) {
    for (std::string& hash : part) hashes.insert(std::move(hash));
  }
  found->clear();

  const std::vector<std::string> document_shards = sorted(collect_ref_shards(**index, hashes));
  index->reset();
  const std::vector<std::string> hash_values(hashes.begin(), hashes.end());
  const QuotedValueSet quoted_hashes(hash_values);
  Result<std::vector<std::vector<DocumentRecord>>> parts =
      scan_named_shards<std::vector<DocumentRecord>>(
          qm_dir, storage::kDocumentIndexLayer, document_shards, [&](std::string_view bytes) {
            std::vector<DocumentRecord> kept;
            keep_documents(bytes, hash_values, quoted_hashes, hashes, kept);
            return kept;
          });
  if (!parts) return std::unexpected(parts.error());
  return join(std::move(*parts));
}

// The token binary index road of show_by_author_token.
Result<std::vector<TokenIndexEntry>> entries_from_token_bin_index(
    const std::filesystem::path& qm_dir, std::string_view tokenizer,
    const token_bin_index::TokenBinIndex& index, const TextSet& hashes) {
  std::vector<token_bin_index::SourceKey> keys;
  keys.reserve(hashes.size());
  for (const std::string& hash : hashes) {
    if (auto key = token_bin_index::source_key(hash)) keys.push_back(*key);
  }
  // Ascending entry numbers, so the entries come in numbered-file order, then line order,
  // as on the other road.
  const std::vector<std::uint32_t> indices = token_bin_index::lookup_source_keys(index, keys);

  // Each numbered file is read once, however many entries point into it; a file found
  // absent stays absent for the rest of the query and its entries are passed over.
  const std::filesystem::path dir =
      storage::data_dir(qm_dir) / ("token-index." + std::string(tokenizer));
  std::unordered_map<std::uint16_t, std::optional<std::string>> files;
  std::vector<token_bin_index::TokenBinEntry> live;
  live.reserve(indices.size());
  for (std::uint32_t i : indices) {
    std::optional<token_bin_index::TokenBinEntry> entry =
        token_bin_index::read_token_bin_entry(index, i);
    if (!entry || entry->revoked) continue;
    live.push_back(*entry);
    if (files.contains(entry->file_number)) continue;
    std::string bytes;
    Result<bool> read = fs::read_file(dir / numbered::numbered_file_name(entry->file_number), bytes);
    if (!read) return std::unexpected(read.error());
    files.emplace(entry->file_number,
                  *read && !bytes.empty() ? std::optional<std::string>(std::move(bytes))
                                          : std::nullopt);
  }

  std::vector<TokenIndexEntry> entries;
  entries.reserve(live.size());
  for (const token_bin_index::TokenBinEntry& entry : live) {
    const std::optional<std::string>& file = files.at(entry.file_number);
    if (!file) continue;
    // Offsets are u32, so their sum cannot overflow the 64-bit size arithmetic.
    const std::uint64_t end = std::uint64_t{entry.line_offset} + entry.line_length;
    if (end > file->size()) continue;
    std::optional<TokenIndexEntry> parsed =
        read_token_index_entry(std::string_view(*file).substr(entry.line_offset, entry.line_length));
    if (parsed) entries.push_back(std::move(*parsed));
  }
  return entries;
}

}  // namespace

DocumentBlock::Span DocumentBlock::put(std::string_view text) {
  const Span span{bytes_.size(), text.size()};
  bytes_.append(text);
  return span;
}

void DocumentBlock::add(const DocumentRecord& record) {
  Record laid;
  laid.line_hash = put(record.line_hash);
  laid.file = put(record.file);
  laid.sources_first = sources_.size();
  laid.sources_count = record.sources.size();
  for (const std::string& source : record.sources) sources_.push_back(put(source));
  records_.push_back(laid);
}

DocumentRecord DocumentBlock::record(std::size_t i) const {
  DocumentRecord out{std::string(line_hash(i)), std::string(file(i)), {}};
  out.sources.reserve(source_count(i));
  for (std::size_t j = 0; j < source_count(i); ++j) out.sources.emplace_back(source(i, j));
  return out;
}

Result<std::vector<std::string>> scan_sections_for_authors(
    const std::filesystem::path& qm_dir, const std::vector<std::string>& author_ids) {
  const TextSet ids(author_ids.begin(), author_ids.end());
  return scan_sections(qm_dir, author_ids,
                       [&](const Section& section) { return meets(section.authors, ids); });
}

Result<std::vector<std::string>> scan_sections_for_license(const std::filesystem::path& qm_dir,
                                                           std::string_view license) {
  const std::vector<std::string> values{std::string(license)};
  return scan_sections(qm_dir, values,
                       [&](const Section& section) { return section.license == license; });
}

Result<bool> scan_document_index_for_sections(const std::filesystem::path& qm_dir,
                                              const std::vector<std::string>& section_hashes,
                                              const RecordSink& sink) {
  Result<std::vector<std::filesystem::path>> files =
      storage::layer_files(qm_dir, storage::kDocumentIndexLayer);
  if (!files) return std::unexpected(files.error());
  // No record meets an empty set; the layer is still listed, so that its failure shows.
  if (section_hashes.empty()) return true;
  const TextSet hashes(section_hashes.begin(), section_hashes.end());
  const std::vector<std::string> values(hashes.begin(), hashes.end());
  const QuotedValueSet quoted(values);
  return scan_files_streamed(
      *files,
      [&](std::string_view bytes, DocumentBlock& block) {
        for_each_candidate_line(bytes, values, quoted, [&](std::string_view line) {
          std::optional<DocumentRecord> record = read_document_record(line);
          if (record && meets(record->sources, hashes)) block.add(*record);
        });
      },
      sink);
}

Result<std::vector<DocumentRecord>> scan_document_index_for_sections(
    const std::filesystem::path& qm_dir, const std::vector<std::string>& section_hashes) {
  std::vector<DocumentRecord> records;
  Result<bool> scanned = scan_document_index_for_sections(qm_dir, section_hashes,
                                                          collect_into(records));
  if (!scanned) return std::unexpected(scanned.error());
  return records;
}

TextSet collect_ref_shards(const binary_index::BinaryIndex& index, const TextSet& keys) {
  static constexpr char kDigits[] = "0123456789abcdef";
  TextSet names;
  for (const std::string& key : keys) {
    for (const binary_index::IndexRef& ref : binary_index::lookup_binary_index(index, key)) {
      if (const auto* shard = std::get_if<binary_index::ShardRef>(&ref)) {
        names.insert(std::string{kDigits[shard->shard >> 4], kDigits[shard->shard & 0xF]});
      }
    }
  }
  return names;
}

Result<bool> show_by_author(const std::filesystem::path& qm_dir, std::string_view author_name,
                            const RecordSink& sink) {
  Result<std::optional<binary_index::BinaryIndex>> index = binary_index::open_binary_index(qm_dir);
  if (!index) return std::unexpected(index.error());
  // The handle only chooses the road; the index road opens the file again.
  const bool indexed = index->has_value();
  index->reset();

  Result<std::vector<Author>> authors =
      authors::author_query(qm_dir, std::string(author_name), std::nullopt);
  if (!authors) return std::unexpected(authors.error());
  if (authors->empty()) return true;
  if (indexed) {
    Result<std::vector<DocumentRecord>> records = show_by_author_indexed(qm_dir, *authors);
    if (!records) return std::unexpected(records.error());
    DocumentBlock block;
    for (const DocumentRecord& record : *records) block.add(record);
    return sink(block);
  }

  Result<std::vector<std::string>> hashes = scan_sections_for_authors(qm_dir, author_ids(*authors));
  if (!hashes) return std::unexpected(hashes.error());
  return scan_document_index_for_sections(qm_dir, *hashes, sink);
}

Result<bool> show_by_section(const std::filesystem::path& qm_dir, std::string_view section_hash,
                             const RecordSink& sink) {
  return scan_document_index_for_sections(qm_dir, {std::string(section_hash)}, sink);
}

Result<bool> show_by_license(const std::filesystem::path& qm_dir, std::string_view license,
                             const RecordSink& sink) {
  Result<std::vector<std::string>> hashes = scan_sections_for_license(qm_dir, license);
  if (!hashes) return std::unexpected(hashes.error());
  if (hashes->empty()) return true;
  return scan_document_index_for_sections(qm_dir, *hashes, sink);
}

namespace {

// The list of records a sink-fed query gives.
template <class Query>
Result<std::vector<DocumentRecord>> collected(Query&& query) {
  std::vector<DocumentRecord> records;
  Result<bool> run = query(collect_into(records));
  if (!run) return std::unexpected(run.error());
  return records;
}

}  // namespace

Result<std::vector<DocumentRecord>> show_by_author(const std::filesystem::path& qm_dir,
                                                   std::string_view author_name) {
  return collected([&](const RecordSink& sink) { return show_by_author(qm_dir, author_name, sink); });
}

Result<std::vector<DocumentRecord>> show_by_section(const std::filesystem::path& qm_dir,
                                                    std::string_view section_hash) {
  return collected(
      [&](const RecordSink& sink) { return show_by_section(qm_dir, section_hash, sink); });
}

Result<std::vector<DocumentRecord>> show_by_license(const std::filesystem::path& qm_dir,
                                                    std::string_view license) {
  return collected([&](const RecordSink& sink) { return show_by_license(qm_dir, license, sink); });
}

Result<AuthorTokens> show_by_author_token(const std::filesystem::path& qm_dir,
                                          std::string_view author_name,
                                          std::string_view tokenizer) {
  Result<std::vector<Author>> authors =
      authors::author_query(qm_dir, std::string(author_name), std::nullopt);
  if (!authors) return std::unexpected(authors.error());
  if (authors->empty()) return AuthorTokens{};

  Result<std::vector<std::string>> found = scan_sections_for_authors(qm_dir, author_ids(*authors));
  if (!found) return std::unexpected(found.error());
  const TextSet hashes(found->begin(), found->end());

  std::vector<TokenIndexEntry> entries;
  Result<std::optional<token_bin_index::TokenBinIndex>> index =
      token_bin_index::open_token_bin_index(qm_dir, tokenizer);
  // A token binary index that cannot be opened is only a missed shortcut: the numbered
  // files answer the same question.
  if (index && *index && token_bin_index::token_bin_index_is_fresh(**index)) {
    Result<std::vector<TokenIndexEntry>> read =
        entries_from_token_bin_index(qm_dir, tokenizer, **index, hashes);
    if (!read) return std::unexpected(read.error());
    entries = std::move(*read);
  } else {
    Result<std::vector<TokenIndexEntry>> collected =
        token_index::collect_entries_by_sources(qm_dir, tokenizer, hashes);
    if (!collected) return std::unexpected(collected.error());
    entries = std::move(*collected);
    token_index::drop_revoked_entries(entries);
  }

  AuthorTokens result;
  for (const TokenIndexEntry& entry : entries) result.total_tokens += entry.token_count;
  result.document_count = entries.size();
  result.entries = std::move(entries);
  return result;
}

}  // namespace qm::show
