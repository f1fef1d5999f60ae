#include "maintain/merge.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_build.h"
#include "json/canonical.h"
#include "json/member_scan.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "store/oplog.h"
#include "store/records.h"
#include "store/token_index.h"
#include "util/fs.h"
#include "util/key_set.h"
#include "util/line_batches.h"
#include "util/lines.h"
#include "util/numbered_dir.h"

namespace qm::merge {

namespace {

constexpr std::string_view kNoSource = "Source has no .qm/ directory: ";

// A record layer and the members that key its records. The first key member also names
// the record's shard; document-index records are keyed by a pair.
struct LayerKeys {
  std::string_view layer;
  std::string_view first;
  std::string_view second;  // empty when the key is one member
};

constexpr LayerKeys kLayers[] = {
    {storage::kAuthorsLayer, "id", ""},
    {storage::kSectionsLayer, "section_hash", ""},
    {storage::kDocumentIndexLayer, "line_hash", "file"},
};

// Appends `text` with its length in front, so that joined parts of a key never run
// into each other whatever bytes they hold.
void append_part(std::string& key, std::string_view text) {
  const std::uint64_t size = text.size();
  char bytes[sizeof size];
  std::memcpy(bytes, &size, sizeof size);
  key.append(bytes, sizeof bytes);
  key.append(text);
}

// The key of the record `scan` has just read, into `key`; false when it has none (a
// key member missing or not a text).
bool record_key(const member_scan::MemberScan& scan, const LayerKeys& keys, std::string& key) {
  key.clear();
  if (scan.found(0) != member_scan::Found::Text) return false;
  if (keys.second.empty()) {
    key.assign(scan.text(0));
    return true;
  }
  if (scan.found(1) != member_scan::Found::Text) return false;
  append_part(key, scan.text(0));
  append_part(key, scan.text(1));
  return true;
}

// Reads every regular file of the layer whole, in listing order, with read(), so that
// another process truncating one meanwhile gives fewer bytes, never a fault. The whole
// layer is read before any of it is used, and a file that cannot be read fails the call.
Result<std::vector<std::string>> read_layer_files(const std::filesystem::path& root,
                                                  std::string_view layer) {
  Result<std::vector<std::filesystem::path>> files = storage::layer_files(root, layer);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<std::string> contents;
  contents.reserve(files->size());
  for (const std::filesystem::path& path : *files) {
    std::string bytes;
    Result<bool> read = fs::read_file(path, bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read && !bytes.empty()) contents.push_back(std::move(bytes));
  }
  return contents;
}

// Calls fn(line) for every line of every regular file of the layer, a file at a time
// through one buffer; a file that cannot be read fails the call.
template <class Fn>
Result<void> for_each_layer_line(const std::filesystem::path& root, std::string_view layer,
                                 Fn&& fn) {
  Result<std::vector<std::filesystem::path>> files = storage::layer_files(root, layer);
  if (!files) return std::unexpected(std::move(files.error()));
  std::string bytes;
  for (const std::filesystem::path& path : *files) {
    Result<bool> read = fs::read_file(path, bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    for_each_jsonl_line(bytes, fn);
  }
  return {};
}

// Copies the layer's source records whose key the target lacks. Returns the number
// added; adds the passed-over records to `skipped`.
Result<std::uint64_t> merge_layer(const std::filesystem::path& source,
                                  const std::filesystem::path& target, const LayerKeys& keys,
                                  std::uint64_t& skipped) {
  member_scan::MemberScan scan = keys.second.empty()
                                     ? member_scan::MemberScan{keys.first}
                                     : member_scan::MemberScan{keys.first, keys.second};
  std::string key;

  KeySet known;
  Result<void> target_read = for_each_layer_line(target, keys.layer, [&](std::string_view line) {
    if (scan.read(line) && record_key(scan, keys, key)) known.insert(key);
  });
  if (!target_read) return std::unexpected(std::move(target_read.error()));

  Result<std::vector<std::string>> contents = read_layer_files(source, keys.layer);
  if (!contents) return std::unexpected(std::move(contents.error()));
  LineBatches batches(storage::layer_dir(target, keys.layer));
  std::string canonical;
  std::uint64_t added = 0;
  Result<void> queued;
  // Into a store that holds records, many source records are likely known, and their
  // canonical text is never needed: the keys come first, read from the line. Into an
  // empty one every record is copied, and the canonical text, which proves that the
  // line parses, comes first and the keys are read from it without checking its
  // strings again. Both ways take the same records.
  const bool keys_first = known.size() > 0;
  for (const std::string& text : *contents) {
    for_each_jsonl_line(text, [&](std::string_view line) {
      if (!queued) return;
      canonical.clear();
      if (keys_first ? !scan.read(line) : !json::canonicalize(line, canonical)) return;
      if (!keys_first && !scan.read(canonical, false)) return;  // not reached: it parsed
      // A key goes into the set even when its record cannot be copied for want of a
      // shard name: every record with that key lacks one, so all are passed over alike.
      if (!record_key(scan, keys, key) || !known.insert(key)) {
        ++skipped;
        return;
      }
      Result<std::string> shard = storage::shard_name(scan.text(0));
      if (!shard || (keys_first && !json::canonicalize(line, canonical))) {
        ++skipped;
        return;
      }
      queued = batches.add(*shard, canonical);
      ++added;
    });
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  if (Result<void> flushed = batches.flush(); !flushed) return std::unexpected(flushed.error());
  return added;
}

// (token_count, sources sorted by bytes, tokenizer): revoked plays no part.
std::string entry_key(const TokenIndexEntry& entry, std::vector<std::string_view>& sorted) {
  std::string key;
  char count[sizeof entry.token_count];
  std::memcpy(count, &entry.token_count, sizeof count);
  key.append(count, sizeof count);
  append_part(key, entry.tokenizer);
  sorted.assign(entry.sources.begin(), entry.sources.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::string_view source : sorted) append_part(key, source);
  return key;
}

// Copies the source entries of one tokenizer that the target lacks into one new
// numbered file of the target. Returns the number added.
Result<std::uint64_t> merge_tokenizer(const std::filesystem::path& source,
                                      const std::filesystem::path& target, const std::string& name,
                                      std::uint64_t& skipped) {
  Result<std::vector<TokenIndexEntry>> from = token_index::load_token_index_entries(source, name);
  if (!from) return std::unexpected(std::move(from.error()));
  Result<std::vector<TokenIndexEntry>> have = token_index::load_token_index_entries(target, name);
  if (!have) return std::unexpected(std::move(have.error()));

  std::vector<std::string_view> sorted;
  KeySet known;
  for (const TokenIndexEntry& entry : *have) known.insert(entry_key(entry, sorted));

  const std::filesystem::path dir = storage::token_merged_dir(target, name);
  if (Result<void> made = fs::create_dirs(dir); !made) return std::unexpected(made.error());
  Result<std::vector<numbered::NumberedFile>> files = numbered::list_numbered(dir);
  if (!files) return std::unexpected(std::move(files.error()));

  std::string text;
  std::uint64_t added = 0;
  for (const TokenIndexEntry& entry : *from) {
    if (!known.insert(entry_key(entry, sorted))) {
      ++skipped;
      continue;
    }
    token_index_entry_to_json(entry, text);
    text += '\n';
    ++added;
  }
  if (added == 0) return added;  // nothing new: no file, and no number is needed
  Result<std::uint64_t> next = numbered::next_number(*files, dir);
  if (!next) return std::unexpected(std::move(next.error()));
  // Written aside and renamed into place, so a failure leaves no partial numbered file
  // whose entries a second attempt would then count as present.
  const std::filesystem::path file = dir / numbered::numbered_file_name(*next);
  if (Result<void> written = fs::replace_file(file, text, storage::rewrite_temp_path(file));
      !written) {
    return std::unexpected(written.error());
  }
  return added;
}

}  // namespace

Result<MergeResult> merge_absorb(const std::filesystem::path& source,
                                 const std::filesystem::path& target) {
  if (!fs::is_dir(storage::data_dir(source))) {
    return fail(std::string(kNoSource) + source.string());
  }
  MergeResult result;
  std::uint64_t* added[] = {&result.authors_added, &result.sections_added, &result.document_added};
  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    Result<std::uint64_t> n = merge_layer(source, target, kLayers[i], result.skipped);
    if (!n) return std::unexpected(std::move(n.error()));
    *added[i] = *n;
  }

  Result<std::vector<std::string>> tokenizers = token_index::token_index_list_tokenizers(source);
  if (!tokenizers) return std::unexpected(std::move(tokenizers.error()));
  for (const std::string& name : *tokenizers) {
    Result<std::uint64_t> n = merge_tokenizer(source, target, name, result.skipped);
    if (!n) return std::unexpected(std::move(n.error()));
    result.token_index_added += *n;
  }

  if (result.authors_added + result.sections_added + result.document_added > 0) {
    // The copied records are in place whatever the rebuild does; a failed rebuild
    // leaves the derived indexes as they were and the merge is still logged.
    (void)index_build::build_index(target);
  }

  const std::string detail = "source=" + source.string() +
                             " authors=" + std::to_string(result.authors_added) +
                             " sections=" + std::to_string(result.sections_added) +
                             " document=" + std::to_string(result.document_added) +
                             " token_index=" + std::to_string(result.token_index_added) +
                             " skipped=" + std::to_string(result.skipped);
  if (Result<void> logged = oplog::oplog_append(target, "merge", detail); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  return result;
}

}  // namespace qm::merge
