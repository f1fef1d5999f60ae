#include "index/show.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/author_road.h"
#include "index/binary_index.h"
#include "index/show_internal.h"
#include "index/token_bin_index.h"
#include "store/authors.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "store/token_index.h"
#include "util/fs.h"
#include "util/layer_scan.h"
#include "util/lines.h"
#include "util/numbered_dir.h"
#include "util/pool.h"
#include "util/prefilter.h"
#include "util/seeded_hash.h"

namespace qm::show {
namespace {

using TextSet = SeededTextSet;

// The multi-value matcher the scans share with the purges.
using scan::for_each_candidate_line;
using scan::QuotedValueSet;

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
// waiting for the whole scan. After the sink refuses a part no more parts are handed over
// and no further file is read.
template <class Fn>
bool scan_files_streamed(const std::vector<std::filesystem::path>& files, Fn&& fn,
                         const RecordSink& sink) {
  std::vector<DocumentBlock> parts(files.size());
  return parallel_for_in_order_while(
      files.size(),
      [&](std::size_t i) {
        std::optional<std::string_view> bytes = scan::read_into_thread_buffer(files[i]);
        if (bytes) fn(*bytes, parts[i]);
        scan::trim_thread_buffer();
      },
      [&](std::size_t i) { return sink(parts[i]); });
}

// A sink that gathers every part into one list.
RecordSink collect_into(std::vector<DocumentRecord>& out) {
  return [&out](const DocumentBlock& part) {
    out.reserve(out.size() + part.size());
    for (std::size_t i = 0; i < part.size(); ++i) out.push_back(part.record(i));
    return true;
  };
}

std::vector<std::string> author_ids(const std::vector<Author>& authors) {
  std::vector<std::string> ids;
  ids.reserve(authors.size());
  for (const Author& author : authors) ids.push_back(author.id);
  return ids;
}

// The index road of show_by_author: only the shards that `index` names for the authors,
// then for the sections found there, are read. Section lines are picked as the scans
// pick them, by an id quoted or any backslash, and read as Sections; document-index lines
// likewise by a section hash.
Result<std::vector<DocumentRecord>> show_by_author_indexed(const std::filesystem::path& qm_dir,
                                                           const binary_index::BinaryIndex& index,
                                                           const std::vector<Author>& authors) {
  const std::vector<std::string> id_values = author_ids(authors);
  const TextSet ids(id_values.begin(), id_values.end());
  const QuotedValueSet quoted_ids(id_values);
  Result<std::vector<std::vector<DocumentRecord>>> parts =
      author_road::walk<std::vector<DocumentRecord>>(
          qm_dir, index, id_values,
          [&](const std::filesystem::path& shard) {
            return scan::read_named_file(shard, [&](std::string_view bytes) {
              std::vector<std::string> kept;
              keep_section_hashes(bytes, id_values, quoted_ids, ids, kept);
              return kept;
            });
          },
          [](const TextSet&) -> Result<void> { return {}; }, author_road::DocumentLines::kMayEscape,
          [](std::string_view line, const TextSet& hashes, std::vector<DocumentRecord>& kept) {
            std::optional<DocumentRecord> record = read_document_record(line);
            if (record && meets(record->sources, hashes)) kept.push_back(std::move(*record));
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
  const std::filesystem::path dir = storage::token_merged_dir(qm_dir, tokenizer);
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
    Result<bool> read =
        fs::read_file(dir / numbered::numbered_file_name(entry->file_number), bytes);
    if (!read) return std::unexpected(read.error());
    files.emplace(entry->file_number, *read && !bytes.empty()
                                          ? std::optional<std::string>(std::move(bytes))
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
    std::optional<TokenIndexEntry> parsed = read_token_index_entry(
        std::string_view(*file).substr(entry.line_offset, entry.line_length));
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

namespace {

// The section_hash of every Section of the sections layer whose authors meet
// `author_ids`, files in listing order, lines in file order, repeats kept. A missing
// layer gives an empty list; a listing failure is the OS error.
Result<std::vector<std::string>> scan_sections_for_authors(
    const std::filesystem::path& qm_dir, const std::vector<std::string>& author_ids) {
  const TextSet ids(author_ids.begin(), author_ids.end());
  return scan_sections(qm_dir, author_ids,
                       [&](const Section& section) { return meets(section.authors, ids); });
}

// The section_hash of every Section whose license equals `license` byte for byte, in
// the same order and with the same failures as scan_sections_for_authors.
Result<std::vector<std::string>> scan_sections_for_license(const std::filesystem::path& qm_dir,
                                                           std::string_view license) {
  const std::vector<std::string> values{std::string(license)};
  return scan_sections(qm_dir, values,
                       [&](const Section& section) { return section.license == license; });
}

// scan_document_index_for_sections (show_internal.h), each file's records handed to
// `sink` as soon as that file and all before it have been scanned.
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

}  // namespace

Result<std::vector<DocumentRecord>> scan_document_index_for_sections(
    const std::filesystem::path& qm_dir, const std::vector<std::string>& section_hashes) {
  std::vector<DocumentRecord> records;
  Result<bool> scanned =
      scan_document_index_for_sections(qm_dir, section_hashes, collect_into(records));
  if (!scanned) return std::unexpected(scanned.error());
  return records;
}

Result<bool> show_by_author(const std::filesystem::path& qm_dir, std::string_view author_name,
                            const RecordSink& sink) {
  // The one open both chooses the road and serves it.
  Result<std::optional<binary_index::BinaryIndex>> index = binary_index::open_binary_index(qm_dir);
  if (!index) return std::unexpected(index.error());

  Result<std::vector<Author>> authors =
      authors::author_query(qm_dir, std::string(author_name), std::nullopt);
  if (!authors) return std::unexpected(authors.error());
  if (authors->empty()) return true;
  if (*index) {
    Result<std::vector<DocumentRecord>> records = show_by_author_indexed(qm_dir, **index, *authors);
    index->reset();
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
  return collected(
      [&](const RecordSink& sink) { return show_by_author(qm_dir, author_name, sink); });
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
