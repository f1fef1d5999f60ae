#include "maintain/revoke.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/token_bin_index.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/authors.h"
#include "store/jsonl.h"
#include "store/layer_read.h"
#include "store/layer_rewriter.h"
#include "store/layout.h"
#include "store/oplog.h"
#include "store/token_index.h"
#include "util/fs.h"
#include "util/seeded_hash.h"

namespace qm::revoke {

namespace {

using json::JsonValue;

// The toggle every revocation applies: a boolean flag is negated; an absent flag, or one
// of any other type, becomes true.
void toggle_revoked(JsonValue& record) {
  const JsonValue* old = record.find("revoked");
  const bool now = old != nullptr && old->kind() == json::Kind::Bool ? !old->as_bool() : true;
  record.set("revoked", JsonValue::boolean(now));
}

// True when `value` is an object whose `member` is a text equal to `expected`.
bool member_text_is(const JsonValue& value, std::string_view member, std::string_view expected) {
  if (value.kind() != json::Kind::Object) return false;
  const JsonValue* found = value.find(member);
  return found != nullptr && found->kind() == json::Kind::String && found->as_string() == expected;
}

// Toggles the records whose `member` is `key`; returns how many.
std::uint64_t toggle_matching(std::vector<JsonValue>& values, std::string_view member,
                              std::string_view key) {
  std::uint64_t count = 0;
  for (JsonValue& value : values) {
    if (member_text_is(value, member, key)) {
      toggle_revoked(value);
      ++count;
    }
  }
  return count;
}

// A shard as a revocation read it: its records, and the file kept open with how far it
// was read, so that lines other processes append to it until the rewrite is in place
// are carried into the new copy instead of lost.
struct ReadShard {
  std::filesystem::path path;
  std::vector<JsonValue> values;
  std::optional<fs::File> file;
  std::uint64_t read_to = 0;
};

Result<ReadShard> read_shard(const std::filesystem::path& shard) {
  ReadShard read;
  read.path = shard;
  auto values = storage::jsonl_read_kept(shard, read.file, read.read_to);
  if (!values) return std::unexpected(std::move(values.error()));
  read.values = std::move(*values);
  return read;
}

// Writes the values back as the shard's whole content, one sorted-key compact line
// each. Through a temporary file and a rename, so that a failure part-way leaves the
// shard as it was instead of cut short; the temporary lies where no reader of the layer
// takes files from, so a kill before the rename changes no answer. The old file goes
// to `replaced`, to be followed once every rewrite of the call is done.
Result<void> rewrite_shard(ReadShard& shard, std::vector<fs::ReplacedFile>& replaced) {
  std::string bytes;
  for (const JsonValue& value : shard.values) {
    json::write(value, bytes);
    bytes += '\n';
  }
  if (auto written = storage::replace_layer_file(shard.path, bytes); !written) return written;
  if (shard.file) {
    replaced.push_back(fs::carry_into(std::move(*shard.file), shard.read_to, shard.path));
  }
  return {};
}

// The shard of `key` in `layer` when the key names one and its metadata can be read.
std::optional<std::filesystem::path> existing_shard(const std::filesystem::path& qm_dir,
                                                    std::string_view layer, std::string_view key) {
  auto shard = storage::shard_path(qm_dir, layer, key);
  if (!shard || !fs::exists(*shard)) return std::nullopt;
  return std::move(*shard);
}

// Toggles the records of each distinct id of `found` in its authors shard and rewrites
// the shard; returns how many were toggled. The old shards go to `replaced`, to be
// followed together once all are rewritten: one quiet moment for the whole call rather
// than one per shard.
Result<std::uint64_t> toggle_authors(const std::filesystem::path& qm_dir,
                                     const std::vector<Author>& found,
                                     std::vector<fs::ReplacedFile>& replaced) {
  // The query returns an author once per stored record, so an author added twice comes
  // back twice; one pass per record would flip its records twice and undo the
  // revocation while reporting it. Each distinct id is toggled once, in query order.
  SeededTextSet seen;
  std::uint64_t total = 0;
  for (const Author& author : found) {
    if (!seen.insert(author.id).second) continue;
    const auto shard = existing_shard(qm_dir, storage::kAuthorsLayer, author.id);
    if (!shard) continue;
    auto read = read_shard(*shard);
    if (!read) return std::unexpected(std::move(read.error()));
    total += toggle_matching(read->values, "id", author.id);
    // Every pass rewrites its shard, also when no record in it matched.
    if (auto written = rewrite_shard(*read, replaced); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return total;
}

std::string toggled_detail(std::string_view key, std::uint64_t count, std::string_view noun) {
  std::string detail(key);
  detail += " (";
  detail += std::to_string(count);
  detail += ' ';
  detail += noun;
  detail += " toggled)";
  return detail;
}

// The hashes of the sections, in every regular file of the sections layer, whose
// `authors` array holds one of `ids` (the walk stops at the first text in the set).
Result<token_index::SourceSet> sections_of_authors(const std::filesystem::path& qm_dir,
                                                   const SeededTextSet& ids) {
  token_index::SourceSet hashes;
  auto files = storage::layer_files(qm_dir, storage::kSectionsLayer);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& file : *files) {
    auto values = storage::jsonl_read(file);
    if (!values) return std::unexpected(std::move(values.error()));
    for (const JsonValue& value : *values) {
      if (value.kind() != json::Kind::Object) continue;
      const JsonValue* authors = value.find("authors");
      if (authors == nullptr || authors->kind() != json::Kind::Array) continue;
      for (const JsonValue& author : authors->as_array()) {
        if (author.kind() != json::Kind::String || !ids.contains(author.as_string())) continue;
        const JsonValue* hash = value.find("section_hash");
        if (hash != nullptr && hash->kind() == json::Kind::String) hashes.insert(hash->as_string());
        break;
      }
    }
  }
  return hashes;
}

// The binary road: flips the revoked byte of every entry posted under one of the
// hashes, in the token binary index alone. Hashes that are not 64 hex digits have no
// key there and contribute nothing.
Result<std::uint64_t> toggle_in_binary_index(const token_bin_index::TokenBinIndex& index,
                                             const token_index::SourceSet& hashes) {
  std::vector<token_bin_index::SourceKey> keys;
  for (const std::string& hash : hashes) {
    if (auto key = token_bin_index::source_key(hash)) keys.push_back(*key);
  }
  std::vector<token_bin_index::RevokedFlag> updates;
  for (const std::uint32_t i : token_bin_index::lookup_source_keys(index, keys)) {
    const auto entry = token_bin_index::read_token_bin_entry(index, i);
    if (!entry) continue;
    updates.push_back({i, static_cast<std::uint8_t>(entry->revoked ? 0 : 1)});
  }
  if (auto written = token_bin_index::write_revoked_flags(index, updates); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return updates.size();
}

}  // namespace

Result<std::uint64_t> revoke_section(const std::filesystem::path& qm_dir,
                                     std::string_view section_hash, bool reverse) {
  const auto shard = existing_shard(qm_dir, storage::kSectionsLayer, section_hash);
  if (!shard) return 0;
  auto read = read_shard(*shard);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::uint64_t count = toggle_matching(read->values, "section_hash", section_hash);
  if (count > 0) {
    std::vector<fs::ReplacedFile> replaced;
    if (auto written = fs::after_following(replaced, rewrite_shard(*read, replaced)); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  const auto word = reverse ? "revoke_reverse_section" : "revoke_section";
  if (auto logged =
          oplog::oplog_append(qm_dir, word, toggled_detail(section_hash, count, "sections"));
      !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  return count;
}

Result<std::uint64_t> revoke_by_author(const std::filesystem::path& qm_dir,
                                       std::string_view author_name, bool reverse) {
  auto found = authors::author_query(qm_dir, std::string(author_name), std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return 0;

  std::vector<fs::ReplacedFile> replaced;
  Result<std::uint64_t> total =
      fs::after_following(replaced, toggle_authors(qm_dir, *found, replaced));
  if (!total) return total;
  const auto word = reverse ? "revoke_reverse_author" : "revoke_author";
  if (auto logged =
          oplog::oplog_append(qm_dir, word, toggled_detail(author_name, *total, "authors"));
      !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  return total;
}

Result<std::uint64_t> revoke_by_author_token(const std::filesystem::path& qm_dir,
                                             std::string_view author_name,
                                             std::string_view tokenizer, bool reverse) {
  auto found = authors::author_query(qm_dir, std::string(author_name), std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return 0;
  SeededTextSet ids;
  for (const Author& author : *found) ids.insert(author.id);
  auto hashes = sections_of_authors(qm_dir, ids);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  if (hashes->empty()) return 0;

  // An index that fails to open is treated like a missing one: the numbered files are
  // the record of truth and the lines road always works from them.
  auto opened = token_bin_index::open_token_bin_index(qm_dir, tokenizer);
  Result<std::uint64_t> count =
      opened && *opened && token_bin_index::token_bin_index_is_fresh(**opened)
          ? toggle_in_binary_index(**opened, *hashes)
          : token_index::toggle_revoked_prefiltered(qm_dir, tokenizer, *hashes);
  if (!count) return count;

  std::string detail(author_name);
  detail += " tokenizer=";
  detail += tokenizer;
  detail += " count=";
  detail += std::to_string(*count);
  const auto word = reverse ? "revoke_reverse_token" : "revoke_token";
  if (auto logged = oplog::oplog_append(qm_dir, word, detail); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  return count;
}

}  // namespace qm::revoke
