#include "index/index_build.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "index/index_record.h"
#include "index/token_bin_index.h"
#include "json/document_line.h"
#include "json/member_scan.h"
#include "json/plain_cursor.h"
#include "json/token_line.h"
#include "json/writer.h"
#include "store/storage.h"
#include "store/token_index.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/huge_pages.h"
#include "util/id_table.h"
#include "util/line_reader.h"
#include "util/lines.h"
#include "util/name_sets.h"
#include "util/numbered_dir.h"
#include "util/probe_queue.h"
#include "util/text_ids.h"

namespace qm::index_build {

namespace {

using binary_index::IndexEntry;
using binary_index::IndexRef;
using binary_index::Key;
using binary_index::ShardRef;
using binary_index::TokenLineRef;
using index_record::cuttable;
using index_record::Name2;
using index_record::pack;
using member_scan::Member;
using member_scan::MemberReader;

// Calls `fn(line)` for every line of a layer file by the JSON Lines rule. The file is
// read the way jsonl_read reads it (by read(), here in pieces into `buffer`), so a file
// that it could not read ends the build alike.
template <class Fn>
Result<void> for_each_layer_line(const std::filesystem::path& path, std::string& buffer, Fn&& fn) {
  // Raw lines less one trailing CR, those then empty skipped: the JSON Lines rule.
  auto read = for_each_raw_line_read(path, buffer, [&fn](std::string_view line, std::uint64_t) {
    line = drop_trailing_cr(line);
    if (!line.empty()) fn(line);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// A token line reference waiting for its entry's references to be laid out.
struct PendingTokenRef {
  std::uint32_t entry;      // an entry list past 2^32 would not fit index.bin's record count
  std::uint32_t tokenizer;  // position in Build::tokenizers
  std::uint32_t line_offset;
  std::uint32_t line_length;
  std::uint16_t file_number;
};

// The in-memory state of one build: everything lives until the call returns.
struct Build {
  std::filesystem::path qm_dir;
  MemberReader reader;
  std::string buffer;  // the file being read
  // The source texts of document-index records, and their document-index shard names.
  TextIds sources;
  NameSets source_shards;
  // The section set (distinct section_hash texts) and the author set, with the shard
  // names of the authors' sections.
  TextIds sections;
  TextIds authors;
  NameSets author_shards;
  std::vector<IndexEntry> entries;
  KeyTable entry_of_key;
  std::vector<std::string> tokenizers;
  // Per tokenizer, its token binary index, gathered from the lines read for the token
  // line references; absent where those were not read.
  std::vector<std::optional<token_bin_index::BinaryIndexBuilder>> bin_builders;
  std::vector<PendingTokenRef> token_refs;  // in reading order
  std::uint64_t token_lines = 0;

  // The entry of `key`, appended to the entries when there is none yet.
  std::size_t entry_for(const Key& key) {
    const auto [id, added] = entry_of_key.insert(key, entries.size());
    if (added) entries.push_back(IndexEntry{key, {}});
    return id;
  }
};

Result<void> read_document_index(Build& b) {
  auto files = storage::layer_files(b.qm_dir, storage::kDocumentIndexLayer);
  if (!files) return std::unexpected(std::move(files.error()));
  static constexpr std::string_view kNames[] = {"line_hash", "sources"};
  Member members[2];
  struct KeyedShard {
    Key key;
    Name2 shard;
  };
  ProbeQueue<KeyedShard> queue;
  const auto add = [&b](const KeyedShard& item) {
    b.source_shards.add(b.sources.add_key(item.key), item.shard);
  };
  // Room for a source in every 67 bytes of the layer (quotes and a comma around 64
  // digits), nearly what it holds, so that the pairs are never copied as they grow.
  std::uint64_t bytes = 0;
  for (const auto& file : *files) {
    if (const auto size = fs::file_size(file)) bytes += *size;
  }
  b.source_shards.reserve(std::min<std::uint64_t>(bytes / 67, std::uint64_t{1} << 24));
  for (const auto& file : *files) {
    auto read = for_each_layer_line(file, b.buffer, [&](std::string_view line) {
      const auto add_source = [&](std::string_view source, Name2 shard) {
        if (const auto key = TextIds::key_of(source)) {
          b.sources.prefetch(*key);
          queue.push({*key, shard}, add);
        } else {
          b.source_shards.add(b.sources.add(source), shard);
        }
      };
      if (const auto plain = document_line::scan_plain_document(line)) {
        if (!cuttable(plain->line_hash)) return;
        const Name2 shard = pack(plain->line_hash);
        json::for_each_text(plain->sources,
                            [&](std::string_view source) { add_source(source, shard); });
        return;
      }
      if (!b.reader.read(line, kNames, members)) return;
      const Member& line_hash = members[0];
      const Member& sources = members[1];
      if (!sources.present || sources.kind != json::Next::Array) return;
      if (!line_hash.present || line_hash.kind != json::Next::String) return;
      if (!cuttable(line_hash.text)) return;
      const Name2 shard = pack(line_hash.text);
      for (const std::string_view source : sources.texts) add_source(source, shard);
    });
    if (!read) return read;
  }
  queue.drain(add);
  b.source_shards.seal(b.sources.size());
  return {};
}

Result<void> read_sections(Build& b) {
  auto files = storage::layer_files(b.qm_dir, storage::kSectionsLayer);
  if (!files) return std::unexpected(std::move(files.error()));
  static constexpr std::string_view kNames[] = {"section_hash", "authors"};
  Member members[2];
  for (const auto& file : *files) {
    auto read = for_each_layer_line(file, b.buffer, [&](std::string_view line) {
      if (!b.reader.read(line, kNames, members)) return;
      const Member& hash = members[0];
      const Member& authors = members[1];
      if (!hash.present || hash.kind != json::Next::String || !cuttable(hash.text)) return;
      // A section's refs depend on its text alone, so a repeated hash has the same ones;
      // they are looked up when the records are written.
      b.sections.add(hash.text);
      if (!authors.present || authors.kind != json::Next::Array) return;
      const Name2 shard = pack(hash.text);
      for (const std::string_view author : authors.texts) {
        if (cuttable(author)) b.author_shards.add(b.authors.add(author), shard);
      }
    });
    if (!read) return read;
  }
  b.author_shards.seal(b.authors.size());
  return {};
}

Result<void> write_index_layer(Build& b) {
  const auto dir = storage::layer_dir(b.qm_dir, storage::kIndexLayer);
  auto old_files = storage::layer_files(b.qm_dir, storage::kIndexLayer);
  if (!old_files) return std::unexpected(std::move(old_files.error()));
  for (const auto& file : *old_files) {
    if (auto removed = fs::remove_file(file); !removed) return removed;
  }
  if (auto made = fs::create_dirs(dir); !made) return made;

  // Groups by the first two bytes of the id: authors' records first, then sections'.
  std::vector<std::string> groups(std::size_t{1} << 16);
  const auto& author_texts = b.authors.texts();
  for (std::size_t id = 0; id < author_texts.size(); ++id) {
    const std::string& author = author_texts[id];
    index_record::append_index_record(groups[pack(author)], author, b.author_shards.names(id));
  }
  for (const std::string& hash : b.sections.texts()) {
    // The distinct document-index shards of the records naming exactly this text.
    const std::size_t source = b.sources.find(hash);
    const auto refs =
        source == TextIds::kNone ? std::span<const std::uint64_t>() : b.source_shards.names(source);
    index_record::append_index_record(groups[pack(hash)], hash, refs);
  }
  storage::LayerRewriter rewriter(dir);
  for (std::size_t name = 0; name < groups.size(); ++name) {
    if (groups[name].empty() || !index_record::plain_file_name(static_cast<Name2>(name))) continue;
    // Each shard goes through a temporary file renamed onto its name, so a failure
    // part-way never leaves a shard half written, nor a temporary among the shards.
    if (auto written =
            rewriter.replace(index_record::unpack(static_cast<Name2>(name)), groups[name]);
        !written) {
      return written;
    }
  }
  return {};
}

Result<void> read_index_layer(Build& b) {
  const auto dir = storage::layer_dir(b.qm_dir, storage::kIndexLayer);
  auto listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  index_record::RecordReader records;
  for (const auto& file : storage::list_files(*listing)) {
    if (file.path.has_extension()) continue;
    auto read = for_each_layer_line(file.path, b.buffer, [&](std::string_view line) {
      IndexEntry entry;
      if (records.read(line, entry)) b.entries.push_back(std::move(entry));
    });
    if (!read) return read;
  }
  // Of two entries with one key, the later one receives the token line references.
  for (std::size_t i = 0; i < b.entries.size(); ++i) b.entry_of_key.assign(b.entries[i].key, i);
  return {};
}

Result<void> read_token_lines(Build& b, std::size_t tokenizer_pos) {
  const std::string& tokenizer = b.tokenizers[tokenizer_pos];
  const auto dir = storage::token_merged_dir(b.qm_dir, tokenizer);
  if (!fs::is_dir(dir)) return {};
  auto files = numbered::list_numbered(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // The token binary index reads the same numbered files, line by line: it is gathered
  // here, in the same pass, for the tokenizer names it accepts.
  std::optional<token_bin_index::BinaryIndexBuilder>& bin = b.bin_builders[tokenizer_pos];
  if (token_index::check_tokenizer_name(tokenizer)) bin.emplace();
  // Room for what the files can hold at most, so that the lists are never copied as
  // they grow; only the pages used are ever touched. A source key takes 67 bytes of a
  // line at least (quotes and a comma around 64 digits), an entry 62.
  std::uint64_t bytes = 0;
  for (const auto& file : *files) {
    if (const auto size = fs::file_size(file.path)) bytes += *size;
  }
  constexpr std::uint64_t kMost = std::uint64_t{1} << 24;
  b.token_refs.reserve(b.token_refs.size() + std::min(bytes / 67, kMost));
  advise_huge_pages(b.token_refs);
  if (bin) bin->reserve(bytes / 62, bytes / 67);
  // A reference whose numbers exceed its fields is left out; the line still counts.
  const bool name_fits = tokenizer.size() <= binary_index::kMaxTokenizerName;
  static constexpr std::string_view kNames[] = {"sources"};
  Member members[1];
  struct KeyedLine {
    Key key;
    std::uint16_t file_number;
    std::uint32_t line_offset;
    std::uint32_t line_length;
  };
  ProbeQueue<KeyedLine> queue;
  const auto add = [&b, tokenizer_pos](const KeyedLine& item) {
    b.token_refs.push_back({static_cast<std::uint32_t>(b.entry_for(item.key)),
                            static_cast<std::uint32_t>(tokenizer_pos), item.line_offset,
                            item.line_length, item.file_number});
  };
  token_line::HexSourcesEntry hex;
  for (const auto& [number, path] : *files) {
    // Read rather than mapped: a map of a file that another process truncates faults on
    // access, a read just sees fewer bytes.
    const bool number_fits = number <= binary_index::kMaxFileNumber;
    auto read =
        for_each_raw_line_read(path, b.buffer, [&](std::string_view line, std::uint64_t offset) {
          const auto refer_key = [&](const Key& key) {
            b.entry_of_key.prefetch(key);
            queue.push({key, static_cast<std::uint16_t>(number), static_cast<std::uint32_t>(offset),
                        static_cast<std::uint32_t>(line.size())},
                       add);
          };
          const auto fits = [&] {
            return name_fits && number_fits && offset <= binary_index::kMaxPosition &&
                   line.size() <= binary_index::kMaxPosition;
          };
          // Nearly every line: the sorted form with keys for sources, decoded as it is
          // scanned.
          if (token_line::scan_hex_sources_entry(line, hex)) {
            if (bin) bin->add_hex_entry(number, offset, line.size(), hex);
            ++b.token_lines;
            if (!fits()) return;
            for (std::size_t k = 0; k < hex.key_count; ++k) refer_key(hex.keys[k]);
            return;
          }
          if (bin) bin->add_line(number, offset, line);
          // The plain shapes the system writes are read without the JSON reader.
          const auto plain = token_line::scan_plain_entry(line);
          if (!plain) {
            if (!b.reader.read(line, kNames, members)) return;
            if (!members[0].present || members[0].kind != json::Next::Array) return;
          }
          ++b.token_lines;
          if (!fits()) return;
          const auto refer = [&](std::string_view source) {
            if (const auto key = binary_index::parse_source_key(source)) refer_key(*key);
          };
          if (plain) {
            token_line::for_each_source(plain->sources, refer);
          } else {
            for (const std::string_view source : members[0].texts) refer(source);
          }
        });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  queue.drain(add);
  return {};
}

// Appends the pending token line references to their entries, in reading order. They
// are first grouped by entry (a counting sort, stable, that moves the references
// themselves), so that each entry's list is grown once and filled from consecutive
// memory instead of being visited at random once per reference.
void attach_token_refs(Build& b) {
  const std::size_t n = b.entries.size();
  std::vector<std::size_t> next(n + 1, 0);
  for (const PendingTokenRef& ref : b.token_refs) ++next[ref.entry + 1];
  for (std::size_t i = 0; i < n; ++i) next[i + 1] += next[i];
  std::vector<PendingTokenRef> grouped;
  grouped.reserve(b.token_refs.size());
  advise_huge_pages(grouped);
  grouped.resize(b.token_refs.size());
  for (const PendingTokenRef& ref : b.token_refs) grouped[next[ref.entry]++] = ref;
  b.token_refs = {};
  // next[i] is now where entry i's references end, and so where entry i + 1's begin.
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (k == next[i]) continue;
    auto& refs = b.entries[i].refs;
    refs.reserve(refs.size() + (next[i] - k));
    for (; k < next[i]; ++k) {
      const PendingTokenRef& ref = grouped[k];
      refs.emplace_back(std::in_place_type<TokenLineRef>, b.tokenizers[ref.tokenizer],
                        ref.file_number, ref.line_offset, ref.line_length);
    }
  }
}

// The first item of qm_dir, in listing order, whose name ends in ".jsonl" after a dot
// that is not the name's first character; its kind is not looked at.
Result<std::optional<std::filesystem::path>> find_data_file(const std::filesystem::path& qm_dir) {
  auto listing = fs::list_dir(qm_dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  for (const auto& item : *listing) {
    const std::size_t dot = item.name.rfind('.');
    if (dot != std::string::npos && dot > 0 &&
        std::string_view(item.name).substr(dot + 1) == "jsonl") {
      return std::optional<std::filesystem::path>(item.path);
    }
  }
  return std::optional<std::filesystem::path>();
}

}  // namespace

Result<BuildCounts> build_index(const std::filesystem::path& qm_dir) {
  Build b;
  b.qm_dir = qm_dir;
  if (auto done = read_document_index(b); !done) return std::unexpected(std::move(done.error()));
  if (auto done = read_sections(b); !done) return std::unexpected(std::move(done.error()));
  BuildCounts counts;
  counts.authors = b.authors.size();
  counts.sections = b.sections.size();
  counts.total = counts.authors + counts.sections;

  if (auto done = write_index_layer(b); !done) return std::unexpected(std::move(done.error()));
  // The sets are not needed past the layer; the entries come from reading it back.
  b.sources = {};
  b.source_shards = {};
  b.sections = {};
  b.authors = {};
  b.author_shards = {};
  if (auto done = read_index_layer(b); !done) return std::unexpected(std::move(done.error()));

  auto tokenizers = token_index::token_index_list_tokenizers(qm_dir);
  if (!tokenizers) return std::unexpected(std::move(tokenizers.error()));
  b.tokenizers = std::move(*tokenizers);
  b.bin_builders.resize(b.tokenizers.size());
  for (std::size_t t = 0; t < b.tokenizers.size(); ++t) {
    if (auto done = read_token_lines(b, t); !done) return std::unexpected(std::move(done.error()));
  }
  counts.token_index_entries = b.token_lines;
  attach_token_refs(b);
  b.entry_of_key = {};

  auto written = binary_index::write_binary_index(qm_dir, std::move(b.entries));
  if (!written) return std::unexpected(std::move(written.error()));

  auto again = token_index::token_index_list_tokenizers(qm_dir);
  if (!again) return std::unexpected(std::move(again.error()));
  for (const auto& tokenizer : *again) {
    // Dropped on purpose: a tokenizer whose token binary index cannot be built (one
    // known only from pid files, say) keeps its line-by-line readers and must not stop
    // the other indexes from being derived. A tokenizer whose files were read above is
    // written from that reading; one that turned up since is built from its files.
    const auto pos =
        static_cast<std::size_t>(std::ranges::find(b.tokenizers, tokenizer) - b.tokenizers.begin());
    if (pos < b.bin_builders.size() && b.bin_builders[pos]) {
      (void)b.bin_builders[pos]->finish(qm_dir, tokenizer);
      b.bin_builders[pos].reset();
    } else {
      (void)token_bin_index::token_index_build_binary_index(qm_dir, tokenizer);
    }
  }

  auto data_file = find_data_file(qm_dir);
  if (!data_file) return std::unexpected(std::move(data_file.error()));
  if (*data_file) {
    if (auto done = binary_index::append_jsonl_line_offsets(qm_dir, **data_file); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return counts;
}

}  // namespace qm::index_build
