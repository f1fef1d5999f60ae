#include "index/index_build.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/index_record.h"
#include "index/token_bin_index.h"
#include "index/token_line_refs.h"
#include "json/document_line.h"
#include "json/member_scan.h"
#include "json/plain_cursor.h"
#include "store/layer_read.h"
#include "store/layer_rewriter.h"
#include "store/layout.h"
#include "store/token_index.h"
#include "util/fs.h"
#include "util/line_reader.h"
#include "util/lines.h"
#include "util/name_sets.h"
#include "util/probe_queue.h"
#include "util/seeded_hash.h"
#include "util/text_ids.h"

namespace qm::index_build {

namespace {

using binary_index::IndexEntry;
using binary_index::Key;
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
  token_line_refs::EntryTable entries;
  std::vector<std::string> tokenizers;
  // Per tokenizer, its token binary index, gathered from the lines read for the token
  // line references; absent where those were not read.
  std::vector<std::optional<token_bin_index::BinaryIndexBuilder>> bin_builders;
  token_line_refs::TokenLineRefs token_refs;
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
  // The shards there now go first, so that each new shard is renamed onto a name no file
  // holds: a rename over a file makes the file system start writing the new one's data at
  // once (ext4 does), which a build of hundreds of shards pays dearly for. A new shard
  // keeps the permission bits, owner and group of the one it follows.
  SeededTextMap<fs::FileAttributes> kept;
  for (const auto& file : *old_files) {
    if (auto attributes = fs::attributes_of(file)) {
      kept.emplace(file.filename().string(), *attributes);
    }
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
    const std::string file = index_record::unpack(static_cast<Name2>(name));
    const auto was = kept.find(file);
    if (auto written = was == kept.end() ? rewriter.replace(file, groups[name])
                                         : rewriter.replace(file, groups[name], was->second);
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
      if (records.read(line, entry)) b.entries.entries.push_back(std::move(entry));
    });
    if (!read) return read;
  }
  // Of two entries with one key, the later one receives the token line references.
  const std::vector<IndexEntry>& entries = b.entries.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) b.entries.by_key.assign(entries[i].key, i);
  return {};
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
    auto done = b.token_refs.read(b.qm_dir, b.tokenizers[t], static_cast<std::uint32_t>(t),
                                  b.entries, b.bin_builders[t], b.buffer, b.reader);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  counts.token_index_entries = b.token_refs.lines();
  b.token_refs.attach(b.tokenizers, b.entries.entries);
  b.entries.by_key = {};

  auto written = binary_index::write_binary_index(qm_dir, std::move(b.entries.entries));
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
