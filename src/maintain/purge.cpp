#include "maintain/purge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "index/author_road.h"
#include "index/binary_index.h"
#include "json/reader.h"
#include "json/value.h"
#include "maintain/purge_archive.h"
#include "maintain/purge_internal.h"
#include "store/authors.h"
#include "store/hash.h"
#include "store/jsonl.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "store/oplog.h"
#include "store/records.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/layer_scan.h"
#include "util/line_blocks.h"
#include "util/lines.h"
#include "util/mmap.h"
#include "util/pool.h"
#include "util/prefilter.h"
#include "util/seeded_hash.h"

namespace qm::purge {

namespace {

using json::JsonValue;

// The data file's lines by the JSON Lines rule (one trailing CR dropped, empty pieces
// skipped), as views into `text`, each with its keep flag, computed on the worker pool.
// Lines come in file order whatever the scheduling.
struct KeepFlags {
  std::vector<std::string_view> lines;
  std::vector<std::uint8_t> keep;  // 1 keeps lines[i]
};
KeepFlags compute_keep_flags(std::string_view text, const RevokedLines& revoked);

// The lines whose flag is 0, in line order.
std::vector<std::string_view> collect_purged_lines(const KeepFlags& flags);

// "data file not found: {}" with the data file's text as the caller gave it.
OpError data_file_not_found(std::string_view data_file);

constexpr std::string_view kNotRevoked =
    "author '{}' is not revoked. Revoke first with `qm revoke --author '{}'` before purging.";
constexpr std::string_view kNoBinaryIndex = "binary index not found, run `qm index build` first";
constexpr std::string_view kEmptySectionHash =
    "a section of the author has an empty section_hash; the sections layer is damaged";

// The data file goes to the pool in blocks of whole lines, so that splitting and hashing
// run together: about four blocks per thread, so that a slow block does not hold up the
// end, within these bounds (small blocks cost their scheduling, large ones their tail).
constexpr std::size_t kMinBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kBlocksPerThread = 4;

// Reads `path` whole with read() and calls fn(line) for each of its data lines. Absent
// (missing or empty) gives nothing; a read failure is returned.
template <class Fn>
Result<void> for_each_file_line(const std::filesystem::path& path, Fn&& fn) {
  std::string bytes;
  auto read = fs::read_file(path, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  for_each_jsonl_line(bytes, fn);
  return {};
}

// Appends the line hash of a DocumentRecord line that names one of `sections` among its
// sources.
void add_if_from(std::string_view line, const SeededTextSet& sections,
                 std::vector<std::string>& out) {
  auto record = read_document_record(line);
  if (!record) return;
  for (const std::string& source : record->sources) {
    if (sections.contains(source)) {
      out.push_back(std::move(record->line_hash));
      return;
    }
  }
}

// The texts of the lists of `parts` joined into the set `out`, room made for them first.
template <class Out>
void insert_all(std::vector<std::vector<std::string>>& parts, Out& out) {
  std::size_t total = 0;
  for (const std::vector<std::string>& part : parts) total += part.size();
  out.reserve(out.size() + total);
  for (std::vector<std::string>& part : parts) {
    for (std::string& text : part) out.insert(std::move(text));
  }
}

// Every file on the pool, read with read(), each giving fn(bytes) -> a list of texts; the
// lists joined into `out`. A missing file reads as empty; the first file, in the order of
// `files`, that cannot be read fails the whole set with its error.
template <class Out, class Fn>
Result<void> collect_from_files(const std::vector<std::filesystem::path>& files, Out& out,
                                Fn&& fn) {
  auto parts = scan::scan_files_or_fail<std::vector<std::string>>(files, std::forward<Fn>(fn));
  if (!parts) return std::unexpected(std::move(parts.error()));
  insert_all(*parts, out);
  return {};
}

// --- revoked set of purge_revoked ----------------------------------------------------------

Result<void> add_revoked_all(const std::filesystem::path& qm_dir, RevokedLines& out) {
  return for_each_file_line(storage::revoked_all_path(qm_dir), [&](std::string_view line) {
    if (auto record = read_document_record(line)) out.insert(record->line_hash);
  });
}

// The section_hash of every section line, in any regular file of the layer, whose
// `revoked` is the JSON value true.
Result<SeededTextSet> revoked_sections(const std::filesystem::path& qm_dir) {
  SeededTextSet hashes;
  auto files = storage::layer_files(qm_dir, storage::kSectionsLayer);
  if (!files) return std::unexpected(std::move(files.error()));
  auto collected = collect_from_files(*files, hashes, [](std::string_view bytes) {
    std::vector<std::string> found;
    // The literal true can only be written as these four bytes, so a line without them
    // cannot hold a revoked flag and is not parsed.
    scan::LinePrefilter flagged(bytes, {"true"}, scan::Spelling::Verbatim);
    flagged.for_each_candidate([&](std::string_view line) {
      auto value = json::parse(line);
      if (!value || value->kind() != json::Kind::Object) return;
      const JsonValue* revoked = value->find("revoked");
      const JsonValue* hash = value->find("section_hash");
      if (revoked != nullptr && revoked->kind() == json::Kind::Bool && revoked->as_bool() &&
          hash != nullptr && hash->kind() == json::Kind::String) {
        found.push_back(hash->as_string());
      }
    });
    return found;
  });
  if (!collected) return std::unexpected(std::move(collected.error()));
  return hashes;
}

Result<RevokedLines> revoked_set(const std::filesystem::path& qm_dir) {
  RevokedLines revoked;
  if (auto added = add_revoked_all(qm_dir, revoked); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto sections = revoked_sections(qm_dir);
  if (!sections) return std::unexpected(std::move(sections.error()));
  if (sections->empty()) return revoked;
  auto files = storage::layer_files(qm_dir, storage::kDocumentIndexLayer);
  if (!files) return std::unexpected(std::move(files.error()));
  // The layer also holds other things, revoked/all above all, that are not shards.
  std::erase_if(*files, [](const std::filesystem::path& file) {
    return !storage::is_hex_shard_name(file.filename().string());
  });
  // Only the lines that can name a revoked section are parsed, all the sections' hashes
  // matched in one pass over each shard. A hash that needs escaping cannot stand in a
  // line verbatim, but a line spelling it holds a backslash and is tried anyway.
  const std::vector<std::string> values(sections->begin(), sections->end());
  const scan::QuotedValueSet quoted(values);
  auto collected = collect_from_files(*files, revoked, [&](std::string_view bytes) {
    std::vector<std::string> found;
    scan::for_each_candidate_line(
        bytes, values, quoted, [&](std::string_view line) { add_if_from(line, *sections, found); });
    return found;
  });
  if (!collected) return std::unexpected(std::move(collected.error()));
  return revoked;
}

// --- revoked set of purge_by_author_indexd -------------------------------------------------

// The section hashes of one sections shard named for the authors: each line holding an id
// as a bare run of bytes is parsed, and a value that is an object with a string
// section_hash and an array of authors holding a string of `id_set` gives its hash.
Result<std::vector<std::string>> section_hashes_of(const std::filesystem::path& shard,
                                                   const std::vector<std::string>& ids,
                                                   const SeededTextSet& id_set) {
  auto values = storage::jsonl_read_filtered(shard, ids);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::string> found;
  for (const JsonValue& value : *values) {
    if (value.kind() != json::Kind::Object) continue;
    const JsonValue* hash = value.find("section_hash");
    const JsonValue* authors = value.find("authors");
    if (hash == nullptr || hash->kind() != json::Kind::String || authors == nullptr ||
        authors->kind() != json::Kind::Array) {
      continue;
    }
    const auto& list = authors->as_array();
    const bool names_author = std::any_of(list.begin(), list.end(), [&](const JsonValue& a) {
      return a.kind() == json::Kind::String && id_set.contains(a.as_string());
    });
    if (names_author) found.push_back(hash->as_string());
  }
  return found;
}

Result<RevokedLines> indexed_revoked_set(const std::filesystem::path& qm_dir,
                                         std::string_view author_name) {
  auto found = authors::author_query(qm_dir, std::string(author_name), std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  const bool any_revoked =
      std::any_of(found->begin(), found->end(), [](const Author& a) { return a.revoked; });
  if (!any_revoked) return std::unexpected(OpError(fill(kNotRevoked, {author_name, author_name})));
  // Every author of the name counts, revoked or not: the check above only guards against
  // purging by accident. The one query serves both steps.
  std::vector<std::string> ids;
  SeededTextSet id_set;
  for (const Author& author : *found) {
    if (id_set.insert(author.id).second) ids.push_back(author.id);
  }

  auto opened = binary_index::open_binary_index(qm_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(OpError(std::string(kNoBinaryIndex)));

  auto parts = author_road::walk<std::vector<std::string>>(
      qm_dir, **opened, ids,
      [&](const std::filesystem::path& shard) { return section_hashes_of(shard, ids, id_set); },
      [](const SeededTextSet& sections) -> Result<void> {
        // An empty hash would make every line a candidate below, and no section has one.
        if (sections.contains(std::string())) {
          return std::unexpected(OpError(std::string(kEmptySectionHash)));
        }
        return {};
      },
      // A record that spells a hash with escapes is not found by this purge.
      author_road::DocumentLines::kBare,
      [](std::string_view line, const SeededTextSet& sections, std::vector<std::string>& hashes) {
        add_if_from(line, sections, hashes);
      });
  if (!parts) return std::unexpected(std::move(parts.error()));
  RevokedLines revoked;
  insert_all(*parts, revoked);
  return revoked;
}

// --- the rewrite ---------------------------------------------------------------------------

// The keep test of the rewrites at its batched speed (line_keep_flags): calls
// fn(line, keep) for each line of `block` by the JSON Lines rule, in order. Lines are
// tested a batch of about kTestBatchBytes at a time, so that their bytes are still in the
// cache when fn sees them. fn must not call this again on the same thread.
constexpr std::size_t kTestBatchBytes = std::size_t{64} << 10;

template <class Fn>
void for_each_tested_line(std::string_view block, const RevokedLines& revoked, Fn&& fn) {
  thread_local std::vector<std::string_view> lines;
  thread_local std::vector<std::uint8_t> keep;
  std::size_t batched = 0;  // bytes of `lines`
  const auto test_batch = [&] {
    keep.clear();
    line_keep_flags(lines, revoked, keep);
    for (std::size_t i = 0; i < lines.size(); ++i) fn(lines[i], keep[i] != 0);
    lines.clear();
    batched = 0;
  };
  for_each_jsonl_line(block, [&](std::string_view line) {
    lines.push_back(line);
    batched += line.size();
    if (batched >= kTestBatchBytes) test_batch();
  });
  if (!lines.empty()) test_batch();
}

// What the keep test made of one block of the data file, on the pool: the kept bytes as
// runs of the map that each go out as they stand, followed by one line feed (lines that
// follow one another, each ended by a single line feed, already hold exactly those
// bytes; a dropped CR, a skipped empty line or a purged line ends a run), and the
// archive values of the purged lines, in line order.
struct BlockOutcome {
  std::vector<std::string_view> runs;
  std::uint64_t kept = 0;
  std::vector<std::string> purged;  // append_archived_value of each purged line
};

BlockOutcome test_block(std::string_view block, const RevokedLines& revoked) {
  BlockOutcome out;
  bool in_run = false;
  for_each_tested_line(block, revoked, [&](std::string_view line, bool keep) {
    if (!keep) {
      in_run = false;
      append_archived_value(line, out.purged.emplace_back());
      return;
    }
    ++out.kept;
    if (in_run) {
      std::string_view& run = out.runs.back();
      const char* end = run.data() + run.size();
      if (line.data() == end + 1 && *end == '\n') {
        run = std::string_view(run.data(), run.size() + 1 + line.size());
        return;
      }
    }
    out.runs.push_back(line);
    in_run = true;
  });
  return out;
}

// Blocks of whole lines for the streamed rewrite: small enough that the rewrite follows
// the hashing closely and its tail is short, large enough that handing one over costs
// nothing beside its hashing.
constexpr std::size_t kStreamBlockBytes = std::size_t{1} << 20;

// The data file as the rewrite reads it: mapped, with the descriptor kept open to follow
// what other processes append to the old file until they find the new one.
struct DataFile {
  fs::File file;
  std::optional<MappedFile> map;
  std::uint64_t read_to = 0;  // the bytes mapped, where the following starts
};

Result<DataFile> open_data_file(std::string_view data_file) {
  DataFile data;
  auto mapped = open_mmap(std::filesystem::path(data_file), &data.file);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (!*mapped) return std::unexpected(data_file_not_found(data_file));
  data.map = std::move(*mapped);
  data.read_to = data.map->size();
  // A line another process is still writing at the end is waited for and mapped whole,
  // rather than purged or kept as the half of it that was there.
  if (const std::uint64_t settled = fs::settled_size(data.file, data.read_to);
      settled > data.read_to) {
    auto whole = map_read_only(data.file.fd(), static_cast<std::size_t>(settled));
    if (!whole) return std::unexpected(std::move(whole.error()));
    data.map = std::move(*whole);
    data.read_to = settled;
  }
  return data;
}

// Where the new data file goes and what it is given.
struct RewriteTarget {
  std::filesystem::path path;
  fs::FileAttributes attributes;
  std::filesystem::path temp;
};

Result<RewriteTarget> prepare_target(std::string_view data_file) {
  // A data file given through a symbolic link is the file the link names: that file is
  // rewritten, through a temporary beside it (on its file system), and the link stays.
  auto target = fs::link_target(std::filesystem::path(data_file));
  if (!target) return std::unexpected(std::move(target.error()));
  // The new file takes the place of the old one for everyone who used it, so it keeps
  // its permission bits (a read-only file stays read-only) and, where the process may,
  // its owner and group.
  auto attributes = fs::attributes_of(*target);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  // The temporary's name begins with this; the seam makes one of the call's own, which
  // nothing else at that name (another purge's live temporary, a stale file, a planted
  // link) can disturb.
  std::filesystem::path temp = storage::purge_temp_path(*target);
  return RewriteTarget{std::move(*target), *attributes, std::move(temp)};
}

// How streaming the blocks into the archive and the temporary file ended. After an
// archive failure nothing more was written anywhere (the appender has already taken its
// records back out); after a write failure the archive was still completed.
struct Streamed {
  std::optional<ArchiveWrite> archive;  // when the archive did not fail
  std::optional<OpError> archive_error;
  std::optional<OpError> write_error;
};

// The blocks of `text` are tested on the pool while the calling thread, taking them in
// file order as they are done, appends the archive records of their purged lines and
// writes their kept runs to `out`.
Streamed stream_blocks(std::string_view text, const RevokedLines& revoked,
                       ArchiveAppender& appender, fs::BufferedWriter& out, PurgeResult& result) {
  const std::vector<std::string_view> blocks = cut_line_blocks(text, kStreamBlockBytes);
  std::vector<BlockOutcome> outcomes(blocks.size());
  Streamed streamed;
  parallel_for_in_order(
      blocks.size(), [&](std::size_t b) { outcomes[b] = test_block(blocks[b], revoked); },
      [&](std::size_t b) {
        BlockOutcome done = std::move(outcomes[b]);
        result.purged += done.purged.size();
        if (streamed.archive_error) return;
        for (const std::string& value : done.purged) {
          if (auto appended = appender.append(value); !appended) {
            streamed.archive_error = std::move(appended.error());
            return;
          }
        }
        if (streamed.write_error) return;
        for (const std::string_view run : done.runs) {
          auto put = out.write(run);
          if (put) put = out.write("\n");
          if (!put) {
            streamed.write_error = std::move(put.error());
            return;
          }
        }
        result.kept += done.kept;
      });
  if (!streamed.archive_error) {
    auto finished = appender.finish();
    if (finished) {
      streamed.archive = std::move(*finished);
    } else {
      streamed.archive_error = std::move(finished.error());
    }
  }
  return streamed;
}

// A failure while the data file still holds every purged line: the archive must not hold
// them too (a later purge_reverse would append them a second time), so it is taken back.
Result<PurgeResult> withdraw_and_fail(const std::optional<ArchiveWrite>& archive, OpError err) {
  if (archive) {
    [[maybe_unused]] auto withdrawn = withdraw_purge_archive(*archive);  // best effort
  }
  return std::unexpected(std::move(err));
}

// A failure before any line was tested: the archive is still written (its failure
// comes first), then taken back out.
Result<PurgeResult> archive_then_fail(const std::filesystem::path& qm_dir, std::string_view text,
                                      const RevokedLines& revoked, OpError err) {
  const KeepFlags flags = compute_keep_flags(text, revoked);
  auto archived = write_purge_archive(qm_dir, collect_purged_lines(flags));
  if (!archived) return std::unexpected(std::move(archived.error()));
  return withdraw_and_fail(*archived, std::move(err));
}

// The lines other processes appended to the data file after the purge read it and
// before they found the new file (`old`, read to `read_to`): each goes through the keep
// test like every other line, a purged one into the archive, a kept one to the end of
// the new file (`target`). A line whose archive record cannot be written is kept rather
// than lost, and the archive's error is returned once the following is done.
Result<void> purge_late_lines(fs::File old, std::uint64_t read_to,
                              const std::filesystem::path& target, const RevokedLines& revoked,
                              ArchiveAppender& appender, PurgeResult& result) {
  std::optional<OpError> archive_error;
  std::string value;
  std::string kept;
  fs::ReplacedFile replaced{std::move(old), read_to, [&](std::string_view bytes) -> Result<void> {
    kept.clear();
    for_each_tested_line(bytes, revoked, [&](std::string_view line, bool keep) {
      if (!archive_error && !keep) {
        value.clear();
        append_archived_value(line, value);
        auto appended = appender.append(value);
        if (appended) {
          ++result.purged;
          return;
        }
        archive_error = std::move(appended.error());
      }
      kept += line;
      kept += '\n';
      ++result.kept;
    });
    if (kept.empty()) return {};
    return fs::append_line(target, kept);
  }};
  if (auto followed = fs::follow_appends(std::span(&replaced, 1)); !followed) return followed;
  if (archive_error) return std::unexpected(std::move(*archive_error));
  return {};
}

// Once the new file is in place: the late lines followed (purge_late_lines) and the
// archive records they added logged, `archive` updated to the whole write. The first
// failure of the two is returned.
Result<void> follow_late_lines(DataFile& data, const std::filesystem::path& target,
                               const RevokedLines& revoked, ArchiveAppender& appender,
                               std::optional<ArchiveWrite>& archive, PurgeResult& result) {
  Result<void> late =
      purge_late_lines(std::move(data.file), data.read_to, target, revoked, appender, result);
  auto finished = appender.finish();
  if (finished && *finished) archive = std::move(**finished);
  if (!late) return late;
  if (!finished) return std::unexpected(std::move(finished.error()));
  return {};
}

// Archive, temporary file, rename, log: the part both real purges share once their set
// is built. `log_template` is the log text with "{}" at the purged count's place.
//
// The outcome is that of doing one step after the other: the archive is complete and
// logged before the temporary file is renamed, a failure of the archive is the error
// reported (and leaves no temporary file), and a failure of the temporary file (or of
// what precedes it) is reported only once the archive has been written, which is then
// taken back out. Once the rename is done the purge is logged whatever fails after it.
Result<PurgeResult> rewrite_data_file(const std::filesystem::path& qm_dir,
                                      std::string_view data_file, const RevokedLines& revoked,
                                      const std::string& log_template) {
  auto opened = open_data_file(data_file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  DataFile& data = *opened;

  auto target = prepare_target(data_file);
  if (!target) {
    return archive_then_fail(qm_dir, data.map->text(), revoked, std::move(target.error()));
  }

  PurgeResult result;
  std::optional<ArchiveWrite> archive;
  bool streamed = false;
  bool archive_failed = false;
  ArchiveAppender appender(qm_dir);
  auto written = fs::replace_file_with(
      target->path,
      [&](fs::BufferedWriter& out) -> Result<void> {
        streamed = true;
        Streamed done = stream_blocks(data.map->text(), revoked, appender, out, result);
        if (done.archive_error) {
          archive_failed = true;
          return std::unexpected(std::move(*done.archive_error));
        }
        archive = std::move(done.archive);
        if (done.write_error) return std::unexpected(std::move(*done.write_error));
        // The kept bytes are all in the writer now; the map goes before the rename.
        data.map.reset();
        return {};
      },
      target->temp, target->attributes);
  if (!written) {
    if (archive_failed) return std::unexpected(std::move(written.error()));
    if (!streamed) {
      return archive_then_fail(qm_dir, data.map->text(), revoked, std::move(written.error()));
    }
    return withdraw_and_fail(archive, std::move(written.error()));
  }
  // The data file no longer holds the purged lines: from here on the archive keeps them
  // whatever fails.
  appender.keep();
  Result<void> followed = follow_late_lines(data, target->path, revoked, appender, archive, result);
  result.archived = archive ? archive->records : 0;

  const std::string detail = fill(log_template, {std::to_string(result.purged)});
  if (auto logged = oplog::oplog_append(qm_dir, "purge", detail); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  if (!followed) return std::unexpected(std::move(followed.error()));
  return result;
}

}  // namespace

std::size_t RevokedLines::SeededHash::operator()(const Digest& digest) const {
  // The revoked digests come from files anyone may write, and may share any of their
  // bytes: the seeded policy mixes all of them in.
  static const std::uint64_t seed = process_seed();
  return static_cast<std::size_t>(hash_key32(digest, seed));
}

void RevokedLines::insert(std::string_view line_hash) { insert(std::string(line_hash)); }

void RevokedLines::insert(std::string&& line_hash) {
  auto [at, added] = texts_.insert(std::move(line_hash));
  if (!added) return;
  // A computed hash is always 64 lowercase hex digits; no other text can ever match.
  if (const std::optional<Digest> digest = decode_hex_key<HexCase::kLower>(*at)) {
    digests_.insert(*digest);
  }
}

void RevokedLines::reserve(std::size_t count) {
  texts_.reserve(count);
  digests_.reserve(count);
}

namespace {

// The keep flag of a line that reads, from its digest and float drifts.
bool keep_read_line(std::string_view line, const Digest& digest, unsigned drifts,
                    const RevokedLines& revoked) {
  if (revoked.contains(digest)) return false;
  if (drifts == 0) return true;
  // The line may have been tracked under a neighbouring value of its floats.
  const std::vector<Digest> others = drift_digests(line, digest, drifts);
  return std::none_of(others.begin(), others.end(),
                      [&](const Digest& other) { return revoked.contains(other); });
}

}  // namespace

bool line_keep_flag(std::string_view line, const RevokedLines& revoked) {
  if (revoked.empty()) return true;
  unsigned drifts = 0;
  auto digest = digest_json_text(line, true, &drifts);
  return !digest || keep_read_line(line, *digest, drifts, revoked);
}

void line_keep_flags(std::span<const std::string_view> lines, const RevokedLines& revoked,
                     std::vector<std::uint8_t>& keep) {
  const std::size_t from = keep.size();
  if (revoked.empty()) {
    keep.resize(from + lines.size(), 1);
    return;
  }
  thread_local std::vector<LineDigest> digests;
  digest_json_texts(lines, digests);
  keep.resize(from + lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineDigest& d = digests[i];
    keep[from + i] = !d.ok || keep_read_line(lines[i], d.digest, d.drifts, revoked) ? 1 : 0;
  }
}

namespace {

KeepFlags compute_keep_flags(std::string_view text, const RevokedLines& revoked) {
  const std::size_t block_bytes = std::clamp(text.size() / (pool_concurrency() * kBlocksPerThread),
                                             kMinBlockBytes, kMaxBlockBytes);
  const std::vector<std::string_view> blocks = cut_line_blocks(text, block_bytes);
  std::vector<KeepFlags> parts(blocks.size());
  parallel_for(blocks.size(), [&](std::size_t b) {
    KeepFlags& part = parts[b];
    for_each_tested_line(blocks[b], revoked, [&](std::string_view line, bool keep) {
      part.lines.push_back(line);
      part.keep.push_back(keep ? 1 : 0);
    });
  });
  KeepFlags all;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.lines.size();
  all.lines.reserve(total);
  all.keep.reserve(total);
  for (auto& part : parts) {
    all.lines.insert(all.lines.end(), part.lines.begin(), part.lines.end());
    all.keep.insert(all.keep.end(), part.keep.begin(), part.keep.end());
    part = {};
  }
  return all;
}

std::vector<std::string_view> collect_purged_lines(const KeepFlags& flags) {
  std::vector<std::string_view> purged;
  for (std::size_t i = 0; i < flags.lines.size(); ++i) {
    if (!flags.keep[i]) purged.push_back(flags.lines[i]);
  }
  return purged;
}

OpError data_file_not_found(std::string_view data_file) {
  return OpError("data file not found: " + std::string(data_file));
}

}  // namespace

Result<PurgeResult> purge_revoked(const std::filesystem::path& qm_dir, std::string_view data_file,
                                  bool dry_run) {
  if (dry_run) {
    // Counts the lines of revoked/all, parsed or not, repeats included: what the Python
    // side listed, not what a purge would remove.
    PurgeResult result;
    auto counted = for_each_file_line(storage::revoked_all_path(qm_dir),
                                      [&](std::string_view) { ++result.purged; });
    if (!counted) return std::unexpected(std::move(counted.error()));
    return result;
  }
  auto revoked = revoked_set(qm_dir);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  std::string log_template = "purged {} lines from ";
  log_template += data_file;
  return rewrite_data_file(qm_dir, data_file, *revoked, log_template);
}

Result<PurgeResult> purge_by_author_indexd(const std::filesystem::path& qm_dir,
                                           std::string_view author_name, std::string_view data_file,
                                           bool dry_run) {
  auto revoked = indexed_revoked_set(qm_dir, author_name);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (dry_run) return PurgeResult{revoked->size(), 0, 0};
  std::string log_template = "purged {} lines from ";
  log_template += data_file;
  log_template += " (indexed, author=";
  log_template += author_name;
  log_template += ')';
  return rewrite_data_file(qm_dir, data_file, *revoked, log_template);
}

}  // namespace qm::purge
