#include "index.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/pull.h"
#include "json/writer.h"
#include "storage.h"
#include "token_bin_index.h"
#include "token_index.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/lines.h"
#include "util/numbered_dir.h"

namespace qm::index {

namespace {

using binary_index::IndexEntry;
using binary_index::IndexRef;
using binary_index::Key;
using binary_index::ShardRef;
using binary_index::TokenLineRef;

// A two-byte name (a shard name, a group name) packed with its first byte high, so that
// packed names sort in the byte order of the names.
using Name2 = std::uint16_t;
using NameList = std::vector<Name2>;

Name2 pack(std::string_view text) {
  return static_cast<Name2>((static_cast<unsigned char>(text[0]) << 8) |
                            static_cast<unsigned char>(text[1]));
}

std::string unpack(Name2 name) {
  return {static_cast<char>(name >> 8), static_cast<char>(name & 0xFF)};
}

// Whether the text's first two bytes can be cut off as whole characters: it has two
// bytes, and a third one, if any, does not continue a multi-byte character.
bool cuttable(std::string_view text) {
  return text.size() >= 2 &&
         (text.size() == 2 || (static_cast<unsigned char>(text[2]) & 0xC0) != 0x80);
}

// A group becomes the file .qm/index/<name>: names that would leave the directory or
// name something else are not written. NUL is refused too, since no path can carry it
// (it would cut the name short and write another group's file).
bool plain_file_name(Name2 name) {
  const char a = static_cast<char>(name >> 8);
  const char b = static_cast<char>(name & 0xFF);
  for (const char c : {a, b}) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return !(a == '.' && b == '.');
}

// Adds to a set kept as an unsorted list; sort_unique() makes it a set. Records of one
// shard come together, so repeating the last name is the common case and stays cheap.
void add_name(NameList& names, Name2 name) {
  if (names.empty() || names.back() != name) names.push_back(name);
}

void sort_unique(NameList& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

// The members of a line's object that one step needs, as the generic reader would hold
// them: of a repeated key only the last occurrence counts.
struct Member {
  bool present = false;
  json::Next kind = json::Next::Null;
  std::string_view text;                // a string's bytes
  std::vector<std::string_view> texts;  // an array's string elements, in order
};

// Reads lines whole, by the system's JSON rules, keeping views of only the members
// asked for. Views die with the line or at the next read, whichever comes first.
class MemberReader {
 public:
  // False when the line does not parse or is not an object; `out[i]` receives the
  // member named `names[i]`.
  bool read(std::string_view line, std::span<const std::string_view> names,
            std::span<Member> out) {
    for (Member& m : out) {
      m.present = false;
      m.texts.clear();
    }
    owned_.clear();
    json::Pull pull(line, true);
    json::Next next;
    if (!pull.peek_value(next) || next != json::Next::Object) return false;
    bool more = false;
    std::string_view key;
    if (!pull.begin_object() || !pull.object_next(true, more, key, key_scratch_)) return false;
    while (more) {
      std::size_t i = 0;
      while (i < names.size() && names[i] != key) ++i;
      if (i == names.size()) {
        if (!pull.skip_value()) return false;
      } else if (!read_member(pull, out[i])) {
        return false;
      }
      if (!pull.object_next(false, more, key, key_scratch_)) return false;
    }
    return pull.finish();
  }

 private:
  bool read_member(json::Pull& pull, Member& m) {
    m.present = true;
    m.texts.clear();
    if (!pull.peek_value(m.kind)) return false;
    if (m.kind == json::Next::String) return read_text(pull, m.text);
    if (m.kind != json::Next::Array) return pull.skip_value();
    bool more = false;
    if (!pull.begin_array() || !pull.array_next(true, more)) return false;
    while (more) {
      json::Next next;
      if (!pull.peek_value(next)) return false;
      if (next == json::Next::String) {
        std::string_view text;
        if (!read_text(pull, text)) return false;
        m.texts.push_back(text);
      } else if (!pull.skip_value()) {
        return false;
      }
      if (!pull.array_next(false, more)) return false;
    }
    return true;
  }

  // A string with escapes is decoded into the scratch buffer, which the next string
  // reuses: such strings are copied to storage that lives until the next line.
  bool read_text(json::Pull& pull, std::string_view& out) {
    if (!pull.read_string(out, value_scratch_)) return false;
    if (!value_scratch_.empty() && out.data() == value_scratch_.data()) {
      out = owned_.emplace_back(out);
    }
    return true;
  }

  std::string key_scratch_;
  std::string value_scratch_;
  std::deque<std::string> owned_;  // a deque keeps its elements in place as it grows
};

// Calls `fn(line)` for every line of a layer file by the JSON Lines rule. The file is
// read the way jsonl_read reads it (whole, by read(), into `buffer`), so a file that it
// could not read ends the build alike.
template <class Fn>
Result<void> for_each_layer_line(const std::filesystem::path& path, std::string& buffer, Fn&& fn) {
  auto read = fs::read_file(path, buffer);
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read) for_each_jsonl_line(buffer, fn);
  return {};
}

// One element of a record's "refs" as a shard number: an optional '+', then one or more
// hex digits of either case, leading zeros allowed, value at most ff.
std::optional<std::uint8_t> parse_shard_ref(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + digit;
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The in-memory state of one build: every map lives until the call returns.
struct Build {
  std::filesystem::path qm_dir;
  MemberReader reader;
  std::string buffer;  // the file being read
  // source text -> document-index shard names
  TextMap<NameList> source_shards;
  // section_hash -> its sorted refs; its keys are the section set
  TextMap<NameList> section_refs;
  // author text -> section shard names; its keys are the author set
  TextMap<NameList> author_shards;
  std::vector<IndexEntry> entries;
  std::unordered_map<Key, std::size_t, KeyHash> entry_of_key;
  std::uint64_t token_lines = 0;
};

Result<void> read_document_index(Build& b) {
  auto files = storage::layer_files(b.qm_dir, storage::kDocumentIndexLayer);
  if (!files) return std::unexpected(std::move(files.error()));
  static constexpr std::string_view kNames[] = {"line_hash", "sources"};
  Member members[2];
  for (const auto& file : *files) {
    auto read = for_each_layer_line(file, b.buffer, [&](std::string_view line) {
      if (!b.reader.read(line, kNames, members)) return;
      const Member& line_hash = members[0];
      const Member& sources = members[1];
      if (!sources.present || sources.kind != json::Next::Array) return;
      if (!line_hash.present || line_hash.kind != json::Next::String) return;
      if (!cuttable(line_hash.text)) return;
      const Name2 shard = pack(line_hash.text);
      for (const std::string_view source : sources.texts) {
        auto it = b.source_shards.find(source);
        if (it == b.source_shards.end()) it = b.source_shards.emplace(source, NameList()).first;
        add_name(it->second, shard);
      }
    });
    if (!read) return read;
  }
  for (auto& [source, shards] : b.source_shards) sort_unique(shards);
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
      const auto shards = b.source_shards.find(hash.text);
      NameList refs = shards == b.source_shards.end() ? NameList() : shards->second;
      auto it = b.section_refs.find(hash.text);
      if (it == b.section_refs.end()) {
        b.section_refs.emplace(hash.text, std::move(refs));
      } else {
        it->second = std::move(refs);
      }
      if (!authors.present || authors.kind != json::Next::Array) return;
      const Name2 shard = pack(hash.text);
      for (const std::string_view author : authors.texts) {
        if (!cuttable(author)) continue;
        auto at = b.author_shards.find(author);
        if (at == b.author_shards.end()) at = b.author_shards.emplace(author, NameList()).first;
        add_name(at->second, shard);
      }
    });
    if (!read) return read;
  }
  for (auto& [author, shards] : b.author_shards) sort_unique(shards);
  return {};
}

// One IndexRecord line: {"id":...,"refs":[...]}, members in sorted order, then LF.
void append_index_record(std::string& out, std::string_view id, const NameList& refs) {
  out += "{\"id\":";
  json::write_string(id, out);
  out += ",\"refs\":[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(unpack(refs[i]), out);
  }
  out += "]}\n";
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
  std::unordered_map<Name2, std::string> groups;
  for (const auto& [author, shards] : b.author_shards) {
    append_index_record(groups[pack(author)], author, shards);
  }
  for (const auto& [hash, refs] : b.section_refs) {
    append_index_record(groups[pack(hash)], hash, refs);
  }
  for (const auto& [name, lines] : groups) {
    if (!plain_file_name(name)) continue;
    // Each shard goes through a temporary file renamed onto its name, so a failure
    // part-way never leaves a shard half written.
    if (auto written = fs::replace_file(dir / unpack(name), lines); !written) return written;
  }
  return {};
}

Result<void> read_index_layer(Build& b) {
  const auto dir = storage::layer_dir(b.qm_dir, storage::kIndexLayer);
  auto listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  static constexpr std::string_view kNames[] = {"id", "refs"};
  Member members[2];
  for (const auto& file : storage::list_files(*listing)) {
    if (file.path.has_extension()) continue;
    auto read = for_each_layer_line(file.path, b.buffer, [&](std::string_view line) {
      if (!b.reader.read(line, kNames, members)) return;
      const Member& id = members[0];
      const Member& refs = members[1];
      if (!id.present || id.kind != json::Next::String) return;
      const auto key = binary_index::parse_source_key(id.text);
      if (!key) return;
      IndexEntry entry{*key, {}};
      if (refs.present && refs.kind == json::Next::Array) {
        for (const std::string_view text : refs.texts) {
          if (const auto shard = parse_shard_ref(text)) entry.refs.push_back(ShardRef{*shard});
        }
      }
      b.entries.push_back(std::move(entry));
    });
    if (!read) return read;
  }
  // Of two entries with one key, the later one receives the token line references.
  b.entry_of_key.reserve(b.entries.size());
  for (std::size_t i = 0; i < b.entries.size(); ++i) b.entry_of_key[b.entries[i].key] = i;
  return {};
}

Result<void> read_token_lines(Build& b, const std::string& tokenizer) {
  const auto dir = storage::data_dir(b.qm_dir) / ("token-index." + tokenizer);
  if (!fs::is_dir(dir)) return {};
  auto files = numbered::list_numbered(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // A reference whose numbers exceed its fields is left out; the line still counts.
  const bool name_fits = tokenizer.size() <= binary_index::kMaxTokenizerName;
  static constexpr std::string_view kNames[] = {"sources"};
  Member members[1];
  for (const auto& [number, path] : *files) {
    // Read whole rather than mapped: a map of a file that another process truncates
    // faults on access, a read just sees fewer bytes.
    auto read = fs::read_file(path, b.buffer);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read || b.buffer.empty()) continue;
    const std::string_view data = b.buffer;
    const bool number_fits = number <= binary_index::kMaxFileNumber;
    for_each_raw_line(data, [&](std::string_view line) {
      if (!b.reader.read(line, kNames, members)) return;
      if (!members[0].present || members[0].kind != json::Next::Array) return;
      ++b.token_lines;
      const auto offset = static_cast<std::uint64_t>(line.data() - data.data());
      if (!name_fits || !number_fits || offset > binary_index::kMaxPosition ||
          line.size() > binary_index::kMaxPosition) {
        return;
      }
      for (const std::string_view source : members[0].texts) {
        const auto key = binary_index::parse_source_key(source);
        if (!key) continue;
        TokenLineRef ref{tokenizer, static_cast<std::uint16_t>(number),
                         static_cast<std::uint32_t>(offset),
                         static_cast<std::uint32_t>(line.size())};
        const auto [it, added] = b.entry_of_key.try_emplace(*key, b.entries.size());
        if (added) {
          b.entries.push_back(IndexEntry{*key, {}});
        }
        b.entries[it->second].refs.push_back(std::move(ref));
      }
    });
  }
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

std::vector<IndexRef> parse_shard_refs(const std::vector<json::JsonValue>& refs) {
  std::vector<IndexRef> out;
  for (const json::JsonValue& element : refs) {
    if (element.kind() != json::Kind::String) continue;
    if (const auto shard = parse_shard_ref(element.as_string())) out.push_back(ShardRef{*shard});
  }
  return out;
}

Result<BuildCounts> build_index(const std::filesystem::path& qm_dir) {
  Build b;
  b.qm_dir = qm_dir;
  if (auto done = read_document_index(b); !done) return std::unexpected(std::move(done.error()));
  if (auto done = read_sections(b); !done) return std::unexpected(std::move(done.error()));
  BuildCounts counts;
  counts.authors = b.author_shards.size();
  counts.sections = b.section_refs.size();
  counts.total = counts.authors + counts.sections;

  if (auto done = write_index_layer(b); !done) return std::unexpected(std::move(done.error()));
  // The maps are not needed past the layer; the entries come from reading it back.
  b.source_shards = {};
  b.section_refs = {};
  b.author_shards = {};
  if (auto done = read_index_layer(b); !done) return std::unexpected(std::move(done.error()));

  auto tokenizers = token_index::token_index_list_tokenizers(qm_dir);
  if (!tokenizers) return std::unexpected(std::move(tokenizers.error()));
  for (const auto& tokenizer : *tokenizers) {
    if (auto done = read_token_lines(b, tokenizer); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  counts.token_index_entries = b.token_lines;
  b.entry_of_key = {};

  auto written = binary_index::write_binary_index(qm_dir, std::move(b.entries));
  if (!written) return std::unexpected(std::move(written.error()));

  auto again = token_index::token_index_list_tokenizers(qm_dir);
  if (!again) return std::unexpected(std::move(again.error()));
  for (const auto& tokenizer : *again) {
    // Dropped on purpose: a tokenizer whose token binary index cannot be built (one
    // known only from pid files, say) keeps its line-by-line readers and must not stop
    // the other indexes from being derived.
    (void)token_bin_index::token_index_build_binary_index(qm_dir, tokenizer);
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

}  // namespace qm::index
